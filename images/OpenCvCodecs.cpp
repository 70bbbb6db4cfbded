#include "images/OpenCvCodecs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace tamrel {

namespace {

// The library as the linker names it (its soname), from the build's OpenCV.
constexpr const char* library = TAMREL_OPENCV_CODECS;

// cv::Mat cv::imdecode(cv::InputArray buf, int flags), by its name in the library.
constexpr const char* imdecodeSymbol = "_ZN2cv8imdecodeERKNS_11_InputArrayEi";
using Imdecode = cv::Mat (*)(const cv::_InputArray&, int);

struct Codecs {
    Imdecode imdecode = nullptr;
    std::string problem;
};

const Codecs& codecs() {
    static const Codecs loaded = [] {
        Codecs result;
        void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            result.problem = why != nullptr ? why : library;
            return result;
        }
        void* symbol = ::dlsym(handle, imdecodeSymbol);
        if (symbol == nullptr) {
            result.problem = std::string(library) + " has no cv::imdecode";
            return result;
        }
        // The library stays loaded for the life of the process.
        std::memcpy(&result.imdecode, &symbol, sizeof symbol);
        return result;
    }();
    return loaded;
}

// Image decoders print their own diagnostics on standard error; tamrel reports one line of its
// own instead, so standard error is pointed at /dev/null while a decoder runs. Decoders run
// one at a time, so that one's restoring cannot undo another's quieting.
std::mutex quietening;

class QuietStandardError {
  public:
    QuietStandardError() : lock(quietening), saved(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStandardError() {
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    std::lock_guard<std::mutex> lock;
    int saved;
};

}  // namespace

cv::Mat decodeWithOpenCv(const FileBytes& file, int flags) {
    const Codecs& loaded = codecs();
    if (loaded.imdecode == nullptr) {
        throw OpenCvCodecsMissing("OpenCV's image codecs cannot be loaded (" + loaded.problem +
                                  ")");
    }
    try {
        QuietStandardError quiet;
        return loaded.imdecode(file, flags);
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem) {
            throw;
        }
    }
    return cv::Mat();
}

bool openCvCodecsLoaded() {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

}  // namespace tamrel
