// The entry of the module tamrel-label-server.so: the one symbol it shows (see
// LabelServerModule).

#include <string>
#include <type_traits>

#include "labeller/LabelServer.h"
#include "labeller/LabelServerModule.h"

extern "C" __attribute__((visibility("default"))) tamrel::PageServer* tamrelMakeLabelServer(
    tamrel::LabelService& session, const std::string& host, unsigned port, unsigned threads) {
    return new tamrel::LabelServer(session, host, port, threads);
}

// The entry has the type the program calls it by.
static_assert(std::is_same_v<decltype(&tamrelMakeLabelServer), tamrel::LabelServerModule::Entry>);
