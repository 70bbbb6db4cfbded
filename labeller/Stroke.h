#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tamrel {

// One stroke of the brush or the eraser on a picture of the session: the path of its centre
// through pixels of the picture, and its radius. A painting stroke gives every pixel within
// `radius` of its path its label; an erasing one takes their labels away.
struct Stroke {
    // The most points a stroke may have and the largest radius of its brush.
    static constexpr std::size_t mostPoints = 20000;
    static constexpr int largestRadius = 500;

    // Its number in the session, from 1 up in the order the strokes were made.
    std::uint64_t id = 0;
    std::size_t image = 0;
    // The label painted; 0 for the eraser.
    std::uint32_t label = 0;
    int radius = 1;
    std::vector<cv::Point> points;

    bool erases() const { return label == 0; }

    // The stroke of a request or of the session's log: {"image": I, "label": L, "radius": R,
    // "erase": bool, "points": [[x, y], ...]}, every point a pixel of a picture of `size`.
    // Throws RequestError (400) naming what is wrong. The id is the log's, or 0.
    static Stroke fromJson(const nlohmann::json& json, const std::vector<cv::Size>& sizes);
    nlohmann::json toJson() const;

    // The pixels the stroke covers, inside a picture of `size`: their bounding box, and a
    // mask of them over it (255 covered, 0 not). The box is empty when it covers none.
    cv::Rect bounds(cv::Size size) const;
    cv::Mat mask(cv::Rect box) const;
};

}  // namespace tamrel
