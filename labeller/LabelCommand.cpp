#include "labeller/LabelCommand.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>

#include <pthread.h>

#include "labeller/LabelServerModule.h"
#include "labeller/LabelSession.h"

namespace tamrel {

namespace {

// The session's directory when none is given: STEM.tamrel-session beside the first picture.
std::string defaultSession(const std::string& image) {
    const std::filesystem::path path(image);
    return (path.parent_path() / (path.stem().string() + ".tamrel-session")).string();
}

// Blocks the signals that stop the labeller in this thread and in every thread it starts from
// now on, so that they wait for sigwait; gives the mask back when it goes.
class BlockedStops {
  public:
    BlockedStops() {
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stops, &before);
    }
    ~BlockedStops() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    BlockedStops(const BlockedStops&) = delete;
    BlockedStops& operator=(const BlockedStops&) = delete;

    // Waits for one of them; returns it.
    int wait() const {
        int signal = 0;
        sigwait(&stops, &signal);
        return signal;
    }

  private:
    sigset_t stops;
    sigset_t before;
};

}  // namespace

int runLabel(const LabelOptions& options, Console& console, std::ostream& out) {
    const BlockedStops blocked;
    LabelSession::Options opening;
    opening.images = options.images;
    opening.directory =
        options.session.empty() ? defaultSession(options.images.front()) : options.session;
    opening.model = options.model;
    opening.train = options.train;
    opening.trainingGiven = options.trainingGiven;
    opening.threads = options.threads;
    LabelSession session(opening);
    const std::unique_ptr<PageServer> server =
        LabelServerModule::makeServer(session, options.host, options.port, options.threads);
    server->start();
    out << "tamrel label: session " << session.getDirectory() << "; open " << server->address()
        << std::endl;
    const int signal = blocked.wait();
    server->stop();
    console.note(std::string("label: stopped by ") +
                 (signal == SIGINT    ? "SIGINT"
                  : signal == SIGTERM ? "SIGTERM"
                                      : "SIGHUP") +
                 "; every stroke is in " + session.getDirectory());
    return 0;
}

}  // namespace tamrel
