#pragma once

#include <cstring>

#include <opencv2/core/mat.hpp>

namespace tamrel::test {

// Whether two images have the same size, type and every byte; two empty images are the same.
inline bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty()) {
        return a.empty() && b.empty();
    }
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace tamrel::test
