// The labeller's API, driven over HTTP as the page drives it: strokes train and show, undo and
// the eraser give the model of the strokes left, a session comes back whole, the saved model is
// train's, and hostile requests are refused with nothing written.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "commands/CommandLine.h"
#include "commands/UsageError.h"
#include "io/FileError.h"
#include "labeller/LabelServer.h"
#include "labeller/LabelSession.h"
#include "support/ScratchDir.h"

namespace tamrel {
namespace {

using nlohmann::json;

// A picture of three noisy regions: dark grey at the top left, bright grey on the right half,
// green at the bottom left, so that a stroke in a region teaches a model to tell it from the
// others anywhere.
cv::Mat threeRegions() {
    cv::Mat picture(72, 96, CV_8UC3);
    cv::RNG random(7);
    for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) {
            const cv::Vec3i base = x >= 48  ? cv::Vec3i(200, 200, 200)
                                   : y < 36 ? cv::Vec3i(50, 50, 50)
                                            : cv::Vec3i(40, 180, 40);
            for (int c = 0; c < 3; ++c) {
                picture.at<cv::Vec3b>(y, x)[c] =
                    cv::saturate_cast<std::uint8_t>(base[c] + random.uniform(-30, 30));
            }
        }
    }
    return picture;
}

// The bytes of every file under a directory, by their path in it.
std::map<std::string, std::string> contentsOf(const std::string& directory) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            contents[std::filesystem::relative(entry.path(), directory).string()] =
                test::readFile(entry.path().string());
        }
    }
    return contents;
}

class LabelServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch.writeImage("halves.png", threeRegions());
        open();
    }

    // Opens the session of the scratch directory and serves it.
    void open() { open(sessionOptions()); }

    LabelSession::Options sessionOptions() {
        LabelSession::Options options;
        options.images = {scratch.file("halves.png")};
        options.directory = scratch.file("session");
        options.train.seed = 11;
        options.trainingGiven = true;
        options.threads = 2;
        return options;
    }

    void open(const LabelSession::Options& options) {
        close();
        session = std::make_unique<LabelSession>(options);
        server = std::make_unique<LabelServer>(*session, "127.0.0.1", 0, 2);
        server->start();
        client =
            std::make_unique<httplib::Client>("127.0.0.1", static_cast<int>(server->getPort()));
        client->set_default_headers(
            {{"X-Tamrel-Token", server->getToken()}, {"Origin", server->origin()}});
    }

    void close() {
        client.reset();
        server.reset();
        session.reset();
    }

    json post(const std::string& path, const json& body, int status = 200) {
        const httplib::Result result = client->Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(result) << path;
        if (!result) {
            return json();
        }
        EXPECT_EQ(result->status, status) << path << ": " << result->body;
        return json::parse(result->body, nullptr, false);
    }

    json get(const std::string& path) {
        const httplib::Result result = client->Get(path.c_str());
        EXPECT_TRUE(result && result->status == 200) << path;
        return result ? json::parse(result->body, nullptr, false) : json();
    }

    json stroke(std::uint32_t label, std::vector<std::array<int, 2>> points, int radius = 3) {
        json path = json::array();
        for (const auto& point : points) {
            path.push_back({point[0], point[1]});
        }
        json body = {{"image", 0}, {"radius", radius}, {"points", path}};
        if (label == 0) {
            body["erase"] = true;
        } else {
            body["label"] = label;
        }
        return post("/api/strokes", body);
    }

    // The classes tile of the whole picture, blue, green, red and alpha.
    cv::Mat classes() {
        const httplib::Result result = client->Get("/api/images/0/tiles/classes/0/0/0.png");
        EXPECT_TRUE(result && result->status == 200);
        const std::vector<unsigned char> bytes(result->body.begin(), result->body.end());
        return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    }

    // The model that `tamrel train` makes with the session's command line, as bytes.
    std::string trainsModel() {
        std::vector<std::string> command = session->trainCommand();
        command[3] = scratch.file("trained.tamrel");
        std::vector<const char*> argv;
        for (const std::string& argument : command) {
            argv.push_back(argument.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(runCommandLine(static_cast<int>(argv.size()), argv.data(), out, err), 0)
            << err.str();
        return test::readFile(scratch.file("trained.tamrel"));
    }

    std::string currentModel() {
        EXPECT_TRUE(session->writeCurrentModel(scratch.file("current.tamrel")));
        return test::readFile(scratch.file("current.tamrel"));
    }

    // The colour of label 1 and 2 as the session shows them.
    cv::Vec4b colourOf(std::uint32_t label) {
        const json state = get("/api/state");
        for (const json& entry : state["labels"]) {
            if (entry["label"] == label) {
                const unsigned rgb =
                    std::stoul(entry["colour"].get<std::string>().substr(1), nullptr, 16);
                return cv::Vec4b(rgb & 0xff, (rgb >> 8) & 0xff, rgb >> 16, 255);
            }
        }
        ADD_FAILURE() << "no label " << label;
        return {};
    }

    test::ScratchDir scratch;
    std::unique_ptr<LabelSession> session;
    std::unique_ptr<LabelServer> server;
    std::unique_ptr<httplib::Client> client;
};

// A stroke on each half labels the unpainted rest of each half as its own.
TEST_F(LabelServerTest, StrokesTrainAndChangeTheClassificationOfTheirRegion) {
    EXPECT_FALSE(get("/api/state")["trained"].get<bool>());
    EXPECT_EQ(stroke(1, {{10, 10}, {35, 14}})["training"], "online");
    EXPECT_EQ(stroke(2, {{60, 10}, {85, 14}})["training"], "online");
    const json state = get("/api/state");
    EXPECT_TRUE(state["trained"].get<bool>());
    EXPECT_EQ(state["trainedLabels"], json({1, 2}));
    const cv::Mat shown = classes();
    ASSERT_EQ(shown.size(), cv::Size(96, 72));
    EXPECT_EQ(shown.at<cv::Vec4b>(28, 40), colourOf(1));
    EXPECT_EQ(shown.at<cv::Vec4b>(60, 75), colourOf(2));
    EXPECT_EQ(get("/api/images/0/strokes")["strokes"].size(), 2u);
}

// Undo and the eraser make the model again from the strokes left: train's on the scribbles.
TEST_F(LabelServerTest, UndoAndEraseGiveTheModelOfTheStrokesLeft) {
    EXPECT_EQ(post("/api/labels", {{"name", "green"}})["label"], 3);
    stroke(1, {{10, 10}, {35, 14}});
    stroke(2, {{60, 10}, {85, 14}});
    stroke(3, {{10, 50}, {30, 62}});
    EXPECT_EQ(classes().at<cv::Vec4b>(45, 40), colourOf(3));
    const json undone = post("/api/undo", {{"image", 0}});
    EXPECT_EQ(undone["removed"], 3);
    EXPECT_TRUE(currentModel() == trainsModel());
    EXPECT_NE(classes().at<cv::Vec4b>(45, 40), colourOf(3));

    stroke(3, {{10, 50}, {30, 62}});
    EXPECT_EQ(stroke(0, {{10, 50}, {30, 62}}, 6)["training"], "rebuilt");
    EXPECT_TRUE(currentModel() == trainsModel());
    // A stroke over another label's pixels changes them, and the model is made again.
    EXPECT_EQ(stroke(2, {{12, 12}}, 2)["training"], "rebuilt");
    EXPECT_TRUE(currentModel() == trainsModel());
}

// "Save model" writes what train writes from the saved scribbles, byte for byte, and a first
// stroke trained online is already that model.
TEST_F(LabelServerTest, SavedModelIsTrainsByteForByte) {
    stroke(1, {{10, 10}, {35, 14}});
    stroke(2, {{60, 10}, {85, 14}});
    const json saved = post("/api/save", json::object());
    EXPECT_EQ(saved["model"], session->modelPath());
    EXPECT_TRUE(test::readFile(session->modelPath()) == trainsModel());
    const std::string command = get("/api/state")["command"];
    EXPECT_NE(command.find("tamrel train -o " + session->modelPath() + " --seed 11"),
              std::string::npos)
        << command;

    const json classified = post("/api/classify-all", json::object());
    EXPECT_TRUE(std::filesystem::exists(session->getDirectory() + "/classified/halves_labels.png"));
    EXPECT_EQ(classified["images"], 1);
}

// Killed and started again on its directory, the session has every stroke, the same
// scribbles, and the model of them.
TEST_F(LabelServerTest, RestartRestoresStrokesAndModel) {
    stroke(1, {{10, 10}, {35, 14}});
    stroke(2, {{60, 10}, {85, 14}});
    stroke(1, {{20, 50}, {30, 60}});
    const json strokes = get("/api/images/0/strokes")["strokes"];
    const std::string scribbles =
        test::readFile(session->getDirectory() + "/scribbles/000-halves.png");
    const cv::Mat before = classes();
    close();
    open();
    EXPECT_EQ(get("/api/images/0/strokes")["strokes"], strokes);
    EXPECT_EQ(test::readFile(session->getDirectory() + "/scribbles/000-halves.png"), scribbles);
    EXPECT_TRUE(currentModel() == trainsModel());
    EXPECT_EQ(classes().at<cv::Vec4b>(60, 75), before.at<cv::Vec4b>(60, 75));
    // Strokes go on being numbered after the last one.
    EXPECT_EQ(stroke(2, {{70, 40}})["stroke"], 4);
}

// Pages that paint and draw at once see every stroke, in one order: each page's strokes in the
// order it sent them, numbered from 1 without a gap, while tiles are drawn throughout.
TEST_F(LabelServerTest, TabsSeeTheSameStrokesInOneOrder) {
    const auto page = [&](std::uint32_t label, int row) {
        httplib::Client tab("127.0.0.1", static_cast<int>(server->getPort()));
        tab.set_default_headers(
            {{"X-Tamrel-Token", server->getToken()}, {"Origin", server->origin()}});
        for (int i = 0; i < 5; ++i) {
            const json body = {{"image", 0},
                               {"label", label},
                               {"radius", 1},
                               {"points", {{10 + 15 * i, row}, {14 + 15 * i, row}}}};
            const httplib::Result answer =
                tab.Post("/api/strokes", body.dump(), "application/json");
            EXPECT_TRUE(answer && answer->status == 200);
            const httplib::Result drawn = tab.Get("/api/images/0/tiles/classes/0/0/0.png");
            EXPECT_TRUE(drawn && drawn->status == 200);
        }
    };
    std::thread first(page, 1, 20);
    std::thread second(page, 2, 50);
    page(1, 8);
    first.join();
    second.join();
    const json strokes = get("/api/images/0/strokes")["strokes"];
    ASSERT_EQ(strokes.size(), 15u);
    std::map<int, int> lastX;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        EXPECT_EQ(strokes[i]["id"], i + 1);
        const int row = strokes[i]["points"][0][1];
        const int x = strokes[i]["points"][0][0];
        EXPECT_GT(x, lastX.count(row) ? lastX[row] : 0) << "the strokes of the page on row " << row;
        lastX[row] = x;
    }
    // The same strokes, made again from the scribbles, are the model train makes.
    post("/api/undo", {{"image", 0}});
    EXPECT_TRUE(currentModel() == trainsModel());
}

// A session made from a model goes on from it: a stroke trained online is what train --resume
// makes of the scribbles, and the page's command line says so.
TEST_F(LabelServerTest, GoesOnFromAModel) {
    stroke(1, {{10, 10}, {35, 14}});
    stroke(2, {{60, 10}, {85, 14}});
    post("/api/save", json::object());
    std::filesystem::copy_file(session->modelPath(), scratch.file("start.tamrel"));
    LabelSession::Options options = sessionOptions();
    options.directory = scratch.file("further");
    options.model = scratch.file("start.tamrel");
    options.train.seed.reset();
    options.trainingGiven = false;
    open(options);
    // The model's own labels, and its overlay before any stroke.
    EXPECT_TRUE(get("/api/state")["trained"].get<bool>());
    EXPECT_EQ(get("/api/state")["labels"].size(), 2u);
    EXPECT_EQ(stroke(1, {{20, 50}, {30, 60}})["training"], "online");
    const std::vector<std::string> command = session->trainCommand();
    EXPECT_NE(std::find(command.begin(), command.end(), "--resume"), command.end());
    EXPECT_EQ(command[5], "11");
    EXPECT_TRUE(currentModel() == trainsModel());
}

// A session keeps its pictures and settings: opening it with others is refused.
TEST_F(LabelServerTest, ASessionKeepsItsPicturesAndSettings) {
    close();
    LabelSession::Options options = sessionOptions();
    options.train.trees = 3;
    options.train.treesGiven = true;
    EXPECT_THROW(LabelSession{options}, UsageError);
    options = sessionOptions();
    scratch.writeImage("other.png", threeRegions());
    options.images.push_back(scratch.file("other.png"));
    EXPECT_THROW(LabelSession{options}, UsageError);
    options = sessionOptions();
    options.trainingGiven = false;
    options.train.seed.reset();
    EXPECT_NO_THROW(LabelSession{options});
}

// A stack of pages is refused before the session writes anything: its scribbles would be those
// of one page, where train takes labels of every page.
TEST_F(LabelServerTest, AStackOfPagesIsRefused) {
    close();
    const cv::Mat page = cv::imread(scratch.file("halves.png"), cv::IMREAD_COLOR);
    ASSERT_TRUE(cv::imwritemulti(scratch.file("stack.tif"), std::vector<cv::Mat>{page, page}));
    LabelSession::Options options = sessionOptions();
    options.images = {scratch.file("stack.tif")};
    options.directory = scratch.file("stacked");
    try {
        LabelSession refused{options};
        ADD_FAILURE() << "a stack was taken";
    } catch (const FileError& error) {
        EXPECT_NE(
            std::string(error.what()).find("has 2 pages; the labeller labels pictures of one"),
            std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.file("stacked")));
}

// The address's token becomes a cookie that stands for it afterwards; the page may not be framed
// by another site's.
TEST_F(LabelServerTest, TheAddressTokenBecomesACookie) {
    httplib::Client browser("127.0.0.1", static_cast<int>(server->getPort()));
    const httplib::Result page = browser.Get(("/?token=" + server->getToken()).c_str());
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("<canvas"), std::string::npos);
    const std::string cookie = page->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    const httplib::Result state =
        browser.Get("/api/state", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    const httplib::Result script =
        browser.Get("/app.js", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(script && script->status == 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

// Requests that are not the session's page's, or that no page sends, are refused with their
// status and a line of why, and change nothing on disk.
TEST_F(LabelServerTest, HostileRequestsAreRefusedAndWriteNothing) {
    stroke(1, {{10, 10}, {35, 14}});
    const std::map<std::string, std::string> before = contentsOf(session->getDirectory());
    const std::string token = server->getToken();
    const std::string origin = server->origin();
    const std::string port = std::to_string(server->getPort());
    const std::string goodStroke = R"({"image":0,"label":1,"radius":2,"points":[[5,5]]})";
    json manyPoints = {{"image", 0}, {"label", 1}, {"radius", 1}, {"points", json::array()}};
    for (int i = 0; i < 20001; ++i) {
        manyPoints["points"].push_back({i % 90, 5});
    }
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    const httplib::Headers good = {{"X-Tamrel-Token", token}, {"Origin", origin}};
    const std::vector<Case> cases = {
        {"no token", "GET", "/api/state", {}, "", 401},
        {"no token on a change", "POST", "/api/strokes", {{"Origin", origin}}, goodStroke, 401},
        {"wrong token", "GET", "/api/state", {{"X-Tamrel-Token", std::string(64, '0')}}, "", 403},
        {"wrong token in the address", "GET", "/?token=abc", {}, "", 403},
        {"wrong token in the cookie",
         "GET",
         "/api/state",
         {{"Cookie", "tamrel_token_" + port + "=" + token.substr(1) + "0"}},
         "",
         403},
        {"token of a shorter length",
         "POST",
         "/api/strokes",
         {{"X-Tamrel-Token", token.substr(0, 10)}, {"Origin", origin}},
         goodStroke,
         403},
        {"foreign Host",
         "GET",
         "/api/state",
         {{"X-Tamrel-Token", token}, {"Host", "evil.example:" + port}},
         "",
         403},
        {"foreign Host on a change",
         "POST",
         "/api/strokes",
         {{"X-Tamrel-Token", token}, {"Origin", origin}, {"Host", "evil.example"}},
         goodStroke,
         403},
        {"foreign Origin",
         "POST",
         "/api/strokes",
         {{"X-Tamrel-Token", token}, {"Origin", "http://evil.example"}},
         goodStroke,
         403},
        {"no Origin on a change",
         "POST",
         "/api/strokes",
         {{"X-Tamrel-Token", token}},
         goodStroke,
         403},
        {"path escape", "GET", "/../session/strokes.json", good, "", 404},
        {"encoded path escape", "GET", "/%2e%2e/%2e%2e/etc/passwd", good, "", 404},
        {"file of the session by name", "GET", "/strokes.json", good, "", 404},
        {"picture by path", "GET", "/api/images/halves.png/tiles/picture/0/0/0.png", good, "", 404},
        {"no such picture", "GET", "/api/images/5/strokes", good, "", 404},
        {"no such level", "GET", "/api/images/0/tiles/picture/9/0/0.png", good, "", 404},
        {"no such tile", "GET", "/api/images/0/tiles/picture/0/4/0.png", good, "", 404},
        {"no such layer", "GET", "/api/images/0/tiles/secrets/0/0/0.png", good, "", 400},
        {"huge number in the path", "GET", "/api/images/99999999999999999999/strokes", good, "",
         404},
        {"huge body", "POST", "/api/strokes", good, std::string(3 << 20, ' '), 413},
        {"bad JSON", "POST", "/api/strokes", good, "{\"image\": 0, ", 400},
        {"not an object", "POST", "/api/strokes", good, "[1, 2]", 400},
        {"stroke outside the picture", "POST", "/api/strokes", good,
         R"({"image":0,"label":1,"radius":2,"points":[[5,5],[96,5]]})", 400},
        {"negative point", "POST", "/api/strokes", good,
         R"({"image":0,"label":1,"radius":2,"points":[[-1,5]]})", 400},
        {"stroke on no picture", "POST", "/api/strokes", good,
         R"({"image":3,"label":1,"radius":2,"points":[[5,5]]})", 400},
        {"too many points", "POST", "/api/strokes", good, manyPoints.dump(), 400},
        {"huge radius", "POST", "/api/strokes", good,
         R"({"image":0,"label":1,"radius":100000,"points":[[5,5]]})", 400},
        {"label of thousands", "POST", "/api/strokes", good,
         R"({"image":0,"label":5000,"radius":2,"points":[[5,5]]})", 400},
        {"label the session lacks", "POST", "/api/strokes", good,
         R"({"image":0,"label":9,"radius":2,"points":[[5,5]]})", 400},
        {"a stroke with its own id", "POST", "/api/strokes", good,
         R"({"id":1,"image":0,"label":1,"radius":2,"points":[[5,5]]})", 400},
        {"undo on a picture without strokes", "POST", "/api/undo", good, R"({"image":7})", 404},
        {"label named badly", "POST", "/api/labels", good, "{\"name\": \"a,b\"}", 400},
        {"label of a bad colour", "POST", "/api/labels", good, R"({"colour": "red"})", 400},
        {"label of a colour taken", "POST", "/api/labels/2", good,
         "{\"colour\": \"" + get("/api/state")["labels"][0]["colour"].get<std::string>() + "\"}",
         409},
        {"rename of no label", "POST", "/api/labels/40", good, R"({"name": "x"})", 404},
        {"save with a GET", "GET", "/api/save", good, "", 404},
    };
    for (const Case& c : cases) {
        httplib::Client raw("127.0.0.1", static_cast<int>(server->getPort()));
        httplib::Result result =
            c.method == "GET" ? raw.Get(c.path.c_str(), c.headers)
                              : raw.Post(c.path.c_str(), c.headers, c.body, "application/json");
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
        EXPECT_FALSE(result->body.empty()) << c.what;
        EXPECT_EQ(result->body.find('\n'), result->body.size() - 1) << c.what << ": one line";
    }
    EXPECT_EQ(contentsOf(session->getDirectory()), before);
}

// Labels stop at the session's most; the one past it is refused and nothing is written.
TEST_F(LabelServerTest, LabelsAreCapped) {
    for (std::size_t i = 2; i < LabelSession::mostLabels; ++i) {
        post("/api/labels", {{"name", "kind " + std::to_string(i)}});
    }
    EXPECT_EQ(get("/api/state")["labels"].size(), LabelSession::mostLabels);
    const std::map<std::string, std::string> before = contentsOf(session->getDirectory());
    post("/api/labels", {{"name", "one too many"}}, 409);
    EXPECT_EQ(contentsOf(session->getDirectory()), before);
    post("/api/labels/3", {{"name", "renamed"}, {"colour", "#123456"}});
    EXPECT_EQ(get("/api/state")["labels"][2]["name"], "renamed");
}

}  // namespace
}  // namespace tamrel
