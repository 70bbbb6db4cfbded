#pragma once

#include <memory>
#include <string>

#include "labeller/PageServer.h"

namespace tamrel {

class LabelService;

// The labeller's server lives in a module of its own, tamrel-label-server.so, which the
// program loads only to run `tamrel label`: the web server's library brings in those of TLS
// and compression, whose loading took every other run of the program about as long as all
// the rest of its start-up. The module is looked for beside the program (a build) and then in
// ../lib/tamrel beside it (an installation), never elsewhere.
class LabelServerModule {
  public:
    // The name of the function the module gives its servers by.
    static constexpr const char* entryName = "tamrelMakeLabelServer";
    // What that function is: it makes a LabelServer (see there), or throws what its
    // constructor throws.
    using Entry = PageServer* (*)(LabelService& session, const std::string& host, unsigned port,
                                  unsigned threads);

    // A server for `session` as LabelServer's constructor makes it, from the module, loaded
    // the first time. Throws FileError when the module cannot be found or loaded.
    static std::unique_ptr<PageServer> makeServer(LabelService& session, const std::string& host,
                                                  unsigned port, unsigned threads);
};

}  // namespace tamrel
