#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "images/PixelImage.h"

namespace tamrel {

class WorkerPool;

namespace python {

// An argument that is not what was expected, with the sentence that says so, naming the
// argument: a TypeError (of its type) or a ValueError (of its shape, size or values) in Python.
class ArgumentTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class ArgumentValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the samples of a NumPy array lie: rows x columns x channels samples of `itemSize`
// bytes, sample (y, x, c) at data + y strides[0] + x strides[1] + c strides[2], the strides in
// bytes and of any sign. The array must outlive whatever is made from its layout.
struct ArrayLayout {
    const std::uint8_t* data = nullptr;
    int rows = 0;
    int columns = 0;
    int channels = 1;
    std::ptrdiff_t strides[3] = {0, 0, 0};
    std::size_t itemSize = 1;
    bool isSigned = false;
};

// The pixels that the library reads of an image array of unsigned 8- or 16-bit samples whose
// channels are grey, grey and alpha, red, green and blue, or those and alpha: the colours in
// OpenCV's order (blue, green, red), and the alpha channel dropped unless `keepAlpha`, as
// readPixelImage does with a file (droppedAlpha says whether it was). The array's own memory
// when its layout is already that, a grey image whose rows each lie in one run of samples;
// otherwise a copy, which the threads of the pool make.
PixelImage pixelsOf(const ArrayLayout& image, bool keepAlpha, WorkerPool& pool);

// Labels of an array of whole numbers of any type as one 8- or 16-bit channel, which the
// library scans: the array's own memory for 8- or 16-bit unsigned samples whose rows each lie
// in one run, otherwise a copy of 16-bit samples, which the threads of the pool make. Throws
// ArgumentValueError, naming `name`, when a value lies outside 0 to 65535.
cv::Mat labelsOf(const ArrayLayout& labels, const std::string& name, WorkerPool& pool);

}  // namespace python
}  // namespace tamrel
