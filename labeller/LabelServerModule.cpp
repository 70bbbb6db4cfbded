/*
 * Finds the labeller's server module on disk, loads it once and calls its one C entry to make a
 * server. The first makeServer goes through loadEntry, which looks for the module relative to the
 * running program; the function pointer it returns is kept for later calls. A failure to find or
 * load it is thrown as a FileError naming the file concerned.
 */
#include "labeller/LabelServerModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "io/FileError.h"

namespace tamrel {

namespace {

constexpr const char* moduleName = "tamrel-label-server.so";

// The directory of the running program, from the kernel's link to it.
std::string programDirectory() {
    std::vector<char> path(4096);
    // readlink neither ends the text with a null nor reports truncation, so the length delimits
    // the path, and a result that fills the buffer is refused as possibly cut short.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        throw FileError("/proc/self/exe", std::string("cannot tell where the program is (") +
                                              std::strerror(errno) + ")");
    }
    const std::string program(path.data(), static_cast<std::size_t>(length));
    return program.substr(0, program.find_last_of('/'));
}

// The module's entry, loaded once. The module stays loaded until the program ends: the
// servers it made run its code.
LabelServerModule::Entry loadEntry() {
    const std::string directory = programDirectory();
    const std::string candidates[] = {directory + "/" + moduleName,
                                      directory + "/../lib/tamrel/" + moduleName};
    const std::string* found = nullptr;
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), F_OK) == 0) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) {
        throw FileError(candidates[0], "is missing, and so is " + candidates[1] +
                                           ": the labeller's server is built and installed "
                                           "with tamrel");
    }
    // RTLD_NOW resolves the module's undefined functions here, so one that is lacking fails as a
    // FileError now and not in the middle of a request.
    void* module = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        throw FileError(*found, std::string("cannot be loaded (") + ::dlerror() + ")");
    }
    void* entry = ::dlsym(module, LabelServerModule::entryName);
    if (entry == nullptr) {
        throw FileError(*found, std::string("is not the labeller's server of this tamrel (") +
                                    LabelServerModule::entryName + " is missing)");
    }
    return reinterpret_cast<LabelServerModule::Entry>(entry);
}

}  // namespace

std::unique_ptr<PageServer> LabelServerModule::makeServer(LabelService& session,
                                                          const std::string& host, unsigned port,
                                                          unsigned threads) {
    static std::once_flag loaded;
    static Entry entry = nullptr;
    // call_once leaves the flag unset when loadEntry throws, so a later call tries again.
    std::call_once(loaded, [] { entry = loadEntry(); });
    return std::unique_ptr<PageServer>(entry(session, host, port, threads));
}

}  // namespace tamrel
