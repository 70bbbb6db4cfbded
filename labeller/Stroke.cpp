/*
 * Checks strokes that arrive as JSON, writes them back as JSON, and draws them as masks. fromJson
 * is the gate: it refuses a bad field with a RequestError before the value is narrowed or used as
 * an index, so the drawing methods do no checks of their own. To draw, a caller takes the box from
 * bounds and passes it to mask, which works in coordinates relative to that box.
 */
#include "labeller/Stroke.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "labeller/RequestError.h"

namespace tamrel {

namespace {

RequestError badStroke(const std::string& reason) {
    return RequestError(400, "stroke: " + reason);
}

// A whole number of `json` from `least` to `most`, or a RequestError naming `what`.
long long wholeNumber(const nlohmann::json& json, const char* what, long long least,
                      long long most) {
    if (!json.is_number_integer() && !json.is_number_unsigned()) {
        throw badStroke(std::string(what) + " must be a whole number");
    }
    // Unsigned numbers are compared before the conversion to long long, where one above its range
    // would wrap: 9223372036854775808 would turn negative. `most` must not be negative, or its
    // cast would become a huge limit.
    if (json.is_number_unsigned() &&
        json.get<unsigned long long>() > static_cast<unsigned long long>(most)) {
        throw badStroke(std::string(what) + " must be from " + std::to_string(least) + " to " +
                        std::to_string(most));
    }
    const long long value = json.get<long long>();
    if (value < least || value > most) {
        throw badStroke(std::string(what) + " must be from " + std::to_string(least) + " to " +
                        std::to_string(most) + ", not " + std::to_string(value));
    }
    return value;
}

// A coordinate of a point, rounded to its pixel.
double coordinate(const nlohmann::json& json) {
    if (!json.is_number()) {
        throw badStroke("a point is [x, y], two numbers");
    }
    const double value = json.get<double>();
    if (!std::isfinite(value)) {
        throw badStroke("a point is [x, y], two finite numbers");
    }
    // floor, unlike a cast to int, takes -0.5 to -1, so that a point just outside the edge is
    // refused and not moved to pixel 0. The result stays a double so that fromJson can check its
    // range before narrowing it.
    return std::floor(value);
}

}  // namespace

Stroke Stroke::fromJson(const nlohmann::json& json, const std::vector<cv::Size>& sizes) {
    if (!json.is_object()) {
        throw badStroke("expected an object");
    }
    // Looked up first because operator[] on a const object requires the key to exist.
    for (const char* key : {"image", "radius", "points"}) {
        if (!json.contains(key)) {
            throw badStroke(std::string("no \"") + key + "\"");
        }
    }
    Stroke stroke;
    if (json.contains("id")) {
        stroke.id = static_cast<std::uint64_t>(
            wholeNumber(json["id"], "id", 1, std::numeric_limits<long long>::max()));
    }
    // Without pictures the range of the image index would run from 0 to -1.
    if (sizes.empty()) {
        throw badStroke("the session has no pictures");
    }
    stroke.image = static_cast<std::size_t>(
        wholeNumber(json["image"], "image", 0, static_cast<long long>(sizes.size()) - 1));
    const bool erase =
        json.contains("erase") && json["erase"].is_boolean() && json["erase"].get<bool>();
    if (json.contains("erase") && !json["erase"].is_boolean()) {
        throw badStroke("erase must be true or false");
    }
    // An eraser keeps label 0, which is what erases() tests, and a label sent with it is ignored.
    // A painting stroke therefore has to start at label 1.
    if (!erase) {
        if (!json.contains("label")) {
            throw badStroke("no \"label\"");
        }
        stroke.label = static_cast<std::uint32_t>(wholeNumber(json["label"], "label", 1, 255));
    }
    stroke.radius = static_cast<int>(wholeNumber(json["radius"], "radius", 0, largestRadius));
    const nlohmann::json& points = json["points"];
    if (!points.is_array() || points.empty()) {
        throw badStroke("points must be a list of [x, y], not empty");
    }
    if (points.size() > mostPoints) {
        throw badStroke("a stroke has at most " + std::to_string(mostPoints) + " points, not " +
                        std::to_string(points.size()));
    }
    const cv::Size size = sizes[stroke.image];
    stroke.points.reserve(points.size());
    for (const nlohmann::json& point : points) {
        if (!point.is_array() || point.size() != 2) {
            throw badStroke("a point is [x, y], two numbers");
        }
        const double x = coordinate(point[0]);
        const double y = coordinate(point[1]);
        // The upper edges are exclusive: in a picture 640 wide, x = 639.9 has become 639 and
        // passes, while 640 is refused.
        if (x < 0 || y < 0 || x >= size.width || y >= size.height) {
            throw badStroke("the point [" + std::to_string(static_cast<long long>(x)) + ", " +
                            std::to_string(static_cast<long long>(y)) + "] lies outside picture " +
                            std::to_string(stroke.image) + " of " + std::to_string(size.width) +
                            " x " + std::to_string(size.height));
        }
        stroke.points.emplace_back(static_cast<int>(x), static_cast<int>(y));
    }
    return stroke;
}

// fromJson reads the result back once the stroke has an id of at least 1, as it refuses an id of
// 0.
nlohmann::json Stroke::toJson() const {
    nlohmann::json path = nlohmann::json::array();
    for (const cv::Point& point : points) {
        path.push_back({point.x, point.y});
    }
    nlohmann::json json = {
        {"id", id}, {"image", image}, {"radius", radius}, {"erase", erases()}, {"points", path}};
    if (!erases()) {
        json["label"] = label;
    }
    return json;
}

cv::Rect Stroke::bounds(cv::Size size) const {
    // The box starts inside out, so that the first point sets all four sides and a stroke without
    // points gives an empty box. Sides are inclusive, hence the + 1 below: a point at x = 10 with
    // radius 3 covers 7 to 13, 7 pixels. At x = 1 it covers -2 to 4, clipped to 0 to 4.
    int left = size.width;
    int top = size.height;
    int right = -1;
    int bottom = -1;
    for (const cv::Point& point : points) {
        left = std::min(left, point.x - radius);
        top = std::min(top, point.y - radius);
        right = std::max(right, point.x + radius);
        bottom = std::max(bottom, point.y + radius);
    }
    const cv::Rect box(left, top, right - left + 1, bottom - top + 1);
    return box & cv::Rect(0, 0, size.width, size.height);
}

cv::Mat Stroke::mask(cv::Rect box) const {
    cv::Mat covered(box.size(), CV_8UC1, cv::Scalar::all(0));
    const cv::Point origin = box.tl();
    // A disc at every point and the band between each point and the next, with the brush's
    // width: the pixels within the radius of the path, drawn without smoothing.
    for (std::size_t i = 0; i < points.size(); ++i) {
        cv::circle(covered, points[i] - origin, radius, cv::Scalar::all(255), cv::FILLED,
                   cv::LINE_8);
        // A repeated point has no band to draw, and its disc already covers it. The width 2 *
        // radius + 1 matches the disc's diameter: 7 pixels for radius 3.
        if (i > 0 && points[i] != points[i - 1]) {
            cv::line(covered, points[i - 1] - origin, points[i] - origin, cv::Scalar::all(255),
                     2 * radius + 1, cv::LINE_8);
        }
    }
    return covered;
}

}  // namespace tamrel
