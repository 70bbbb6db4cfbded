// The labeller's latency as the page meets it: from the end of a stroke (its request sent) to
// the last tile of the new overlay in view, for a 2-Mpx picture in full view, driven over HTTP
// as the page drives it (the stroke, then the view's overlay tiles over six connections, as a
// browser opens). Prints the median, 95th percentile and largest latency, and those of the
// stroke's answer alone (saving and training), and of undos (the model made again from the
// strokes left), for the default features and for the
// recommended preset, whose picture's channels are computed once, at the first tile, before
// the strokes that are measured.
//
//     tamrel-bench-labeller [--strokes 40] [--threads 4] [PICTURE TRUTH]
//
// The picture (textures_a.png by default) is scaled to 1632 x 1224 pixels (2.0 Mpx); strokes
// of three labels are drawn at random inside three of its regions, as its truth says.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "labeller/LabelServer.h"
#include "labeller/LabelSession.h"
#include "labeller/SessionPicture.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::lround(p * (values.size() - 1)));
    return values[rank];
}

struct Figures {
    std::vector<double> overlay;
    std::vector<double> answer;
    std::vector<double> undo;
    std::map<std::string, int> training;
};

// Runs one configuration: a session of the picture with `settings`, `strokes` measured strokes
// after three that warm it up.
Figures run(const std::string& picture, const cv::Mat& truth, const tamrel::TrainOptions& settings,
            int strokes, unsigned threads, const std::string& directory) {
    tamrel::LabelSession::Options options;
    options.images = {picture};
    options.directory = directory;
    options.train = settings;
    options.train.seed = 1;
    options.trainingGiven = true;
    options.threads = threads;
    tamrel::LabelSession session(options);
    tamrel::LabelServer server(session, "127.0.0.1", 0, threads);
    server.start();
    const httplib::Headers headers = {{"X-Tamrel-Token", server.getToken()},
                                      {"Origin", server.origin()}};
    const int port = static_cast<int>(server.getPort());
    std::vector<std::unique_ptr<httplib::Client>> connections;
    for (int i = 0; i < 6; ++i) {
        connections.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
        connections.back()->set_default_headers(headers);
        connections.back()->set_keep_alive(true);
        connections.back()->set_tcp_nodelay(true);
    }
    // A third label beside the session's two.
    connections[0]->Post("/api/labels", R"({"name": "third"})", "application/json");
    // The page's full view of the picture in a viewport of 1280 x 800: the overlay's level is
    // the one nearest the screen's pixels.
    const tamrel::SessionPicture& shown = session.picture(0);
    const double scale = std::min(1280.0 / shown.size().width, 800.0 / shown.size().height) * 0.96;
    const int level =
        std::clamp(static_cast<int>(std::lround(std::log2(1.0 / scale))), 0, shown.levels() - 1);
    const cv::Size levelSize = shown.levelSize(level);
    std::vector<std::string> tiles;
    for (int row = 0; row * tamrel::SessionPicture::tileSide < levelSize.height; ++row) {
        for (int column = 0; column * tamrel::SessionPicture::tileSide < levelSize.width;
             ++column) {
            tiles.push_back("/api/images/0/tiles/classes/" + std::to_string(level) + "/" +
                            std::to_string(column) + "/" + std::to_string(row) + ".png");
        }
    }

    // A change the page asks for, refused or answered.
    const auto changed = [&](const char* path, const nlohmann::json& body) {
        const httplib::Result answer = connections[0]->Post(path, body.dump(), "application/json");
        if (!answer || answer->status != 200) {
            throw std::runtime_error(std::string(path) +
                                     " was refused: " + (answer ? answer->body : ""));
        }
        return nlohmann::json::parse(answer->body);
    };
    // The view's tiles at the version of an answer, shared among the connections as a
    // browser shares them.
    const auto viewTiles = [&](const nlohmann::json& answer) {
        const std::string version = std::to_string(answer["version"].get<int>());
        std::vector<std::future<void>> fetched;
        for (std::size_t c = 0; c < connections.size(); ++c) {
            fetched.push_back(std::async(std::launch::async, [&, c] {
                for (std::size_t t = c; t < tiles.size(); t += connections.size()) {
                    const httplib::Result tile =
                        connections[c]->Get((tiles[t] + "?v=" + version).c_str());
                    if (!tile || tile->status != 200) {
                        throw std::runtime_error("a tile was refused");
                    }
                }
            }));
        }
        for (auto& each : fetched) {
            each.get();
        }
    };

    std::mt19937 random(5);
    const std::uint8_t regions[] = {3, 6, 5};
    Figures figures;
    for (int i = 0; i < strokes + 3; ++i) {
        // A stroke of ten points inside the region of its label.
        const std::uint32_t label = static_cast<std::uint32_t>(i % 3) + 1;
        nlohmann::json points = nlohmann::json::array();
        for (int attempt = 0; points.empty() && attempt < 10000; ++attempt) {
            const int x = static_cast<int>(random() % static_cast<unsigned>(truth.cols - 80));
            const int y = static_cast<int>(random() % static_cast<unsigned>(truth.rows - 80));
            if (truth.at<std::uint8_t>(y, x) == regions[label - 1] &&
                truth.at<std::uint8_t>(y + 40, x + 60) == regions[label - 1]) {
                for (int k = 0; k < 10; ++k) {
                    points.push_back({x + 6 * k, y + 4 * k});
                }
            }
        }
        const nlohmann::json stroke = {
            {"image", 0}, {"label", label}, {"radius", 4}, {"points", points}};
        const Clock::time_point ended = Clock::now();
        const nlohmann::json answer = changed("/api/strokes", stroke);
        const double answered = millisecondsSince(ended);
        viewTiles(answer);
        if (i >= 3) {
            figures.overlay.push_back(millisecondsSince(ended));
            figures.answer.push_back(answered);
            ++figures.training[answer["training"].get<std::string>()];
        }
    }
    // Undos, each of which makes the model again from the strokes left.
    for (int i = 0; i < 10; ++i) {
        const Clock::time_point pressed = Clock::now();
        viewTiles(changed("/api/undo", {{"image", 0}}));
        figures.undo.push_back(millisecondsSince(pressed));
    }
    server.stop();
    std::cout << "  view: level " << level << " of the pyramid, " << tiles.size() << " tiles of "
              << levelSize.width << " x " << levelSize.height << " pixels" << std::endl;
    return figures;
}

void report(const std::string& what, const Figures& figures) {
    std::printf("%-34s overlay in view: median %6.1f ms, p95 %6.1f ms, max %6.1f ms\n",
                what.c_str(), percentile(figures.overlay, 0.5), percentile(figures.overlay, 0.95),
                percentile(figures.overlay, 1.0));
    std::printf("%-34s stroke answered: median %6.1f ms, p95 %6.1f ms   (", "",
                percentile(figures.answer, 0.5), percentile(figures.answer, 0.95));
    for (const auto& [kind, count] : figures.training) {
        std::printf(" %s %d", kind.c_str(), count);
    }
    std::printf(" )\n");
    std::printf("%-34s undo to overlay: median %6.1f ms, p95 %6.1f ms   (the model made again)\n",
                "", percentile(figures.undo, 0.5), percentile(figures.undo, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
    int strokes = 40;
    unsigned threads = 4;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--strokes" && i + 1 < argc) {
            strokes = std::stoi(argv[++i]);
        } else if (argument == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::stoi(argv[++i]));
        } else {
            files.push_back(argument);
        }
    }
    if (files.empty()) {
        files = {TAMREL_SOURCE_DIR "/examples/textures_a.png",
                 TAMREL_SOURCE_DIR "/examples/textures_a_truth.png"};
    }
    if (files.size() != 2) {
        std::cerr << "usage: tamrel-bench-labeller [--strokes N] [--threads N] [PICTURE TRUTH]"
                  << std::endl;
        return 2;
    }
    const cv::Size size(1632, 1224);
    cv::Mat picture = cv::imread(files[0], cv::IMREAD_COLOR);
    cv::Mat truth = cv::imread(files[1], cv::IMREAD_UNCHANGED);
    if (picture.empty() || truth.empty()) {
        std::cerr << "tamrel-bench-labeller: cannot read " << files[0] << " or " << files[1]
                  << std::endl;
        return 1;
    }
    cv::resize(picture, picture, size, 0, 0, cv::INTER_CUBIC);
    cv::resize(truth, truth, size, 0, 0, cv::INTER_NEAREST);
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                          ("tamrel-bench-labeller-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string path = (scratch / "picture.png").string();
    cv::imwrite(path, picture);
    std::cout << "2-Mpx picture " << size.width << " x " << size.height << ", " << threads
              << " threads, " << strokes << " strokes measured per configuration" << std::endl;

    tamrel::TrainOptions defaults;
    tamrel::TrainOptions accurate;
    accurate.preset = "accurate";
    const Figures plain =
        run(path, truth, defaults, strokes, threads, (scratch / "default").string());
    report("default features", plain);
    const Figures preset =
        run(path, truth, accurate, strokes, threads, (scratch / "accurate").string());
    report("--preset accurate", preset);
    std::filesystem::remove_all(scratch);
    return 0;
}
