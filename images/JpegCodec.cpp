#include "images/JpegCodec.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <vector>

namespace tamrel {

namespace {

// An error of libjpeg ends the call at the setjmp of the function that made it; messages and
// warnings are dropped, since tamrel reports one line of its own.
struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void leave(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void dropMessage(j_common_ptr) {}

void dropMessageOfLevel(j_common_ptr, int) {}

// The source of bytes, the file in memory as OpenCV's decoder gives it: when the bytes run out
// libjpeg is told that more will come (fill returns false), which suspends the decoding, and a
// skip past the end skips to it. A suspended decoding counts as a failure here.
void startSource(j_decompress_ptr) {}

boolean fillSource(j_decompress_ptr) {
    return FALSE;
}

void skipInSource(j_decompress_ptr info, long count) {
    jpeg_source_mgr* source = info->src;
    if (count <= 0) {
        return;
    }
    if (static_cast<unsigned long>(count) > source->bytes_in_buffer) {
        source->next_input_byte += source->bytes_in_buffer;
        source->bytes_in_buffer = 0;
    } else {
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

void endSource(j_decompress_ptr) {}

class JpegReadState {
  public:
    explicit JpegReadState(const FileBytes& file) {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = leave;
        errors.manager.output_message = dropMessage;
        errors.manager.emit_message = dropMessageOfLevel;
        source.init_source = startSource;
        source.fill_input_buffer = fillSource;
        source.skip_input_data = skipInSource;
        source.resync_to_restart = jpeg_resync_to_restart;
        source.term_source = endSource;
        source.next_input_byte = file.data();
        source.bytes_in_buffer = file.size();
    }
    ~JpegReadState() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
    JpegReadState(const JpegReadState&) = delete;
    JpegReadState& operator=(const JpegReadState&) = delete;

    jpeg_decompress_struct info{};
    ErrorManager errors{};
    jpeg_source_mgr source{};
    bool created = false;
};

struct JpegFacts {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    bool tables = false;
};

// Reads the markers up to the first scan. Between setjmp and the return there are only plain
// values; false on any fault.
bool readFacts(JpegReadState& state, JpegFacts& facts) {
    if (setjmp(state.errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&state.info);
    state.created = true;
    state.info.src = &state.source;
    if (jpeg_read_header(&state.info, TRUE) != JPEG_HEADER_OK) {
        return false;
    }
    state.info.scale_num = 1;
    state.info.scale_denom = 1;
    jpeg_calc_output_dimensions(&state.info);
    facts.width = state.info.output_width;
    facts.height = state.info.output_height;
    facts.components = state.info.num_components;
    facts.tables = state.info.arith_code || state.info.ac_huff_tbl_ptrs[0] != nullptr ||
                   state.info.ac_huff_tbl_ptrs[1] != nullptr ||
                   state.info.dc_huff_tbl_ptrs[0] != nullptr ||
                   state.info.dc_huff_tbl_ptrs[1] != nullptr;
    return true;
}

// OpenCV's conversion of inverted CMYK, as libjpeg gives it, to blue, green and red.
void cmykToBgr(const JSAMPLE* cmyk, unsigned char* bgr, int width) {
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const int k = cmyk[3];
        bgr[2] = static_cast<unsigned char>(k - ((255 - cmyk[0]) * k >> 8));
        bgr[1] = static_cast<unsigned char>(k - ((255 - cmyk[1]) * k >> 8));
        bgr[0] = static_cast<unsigned char>(k - ((255 - cmyk[2]) * k >> 8));
    }
}

// Decodes the scans into `rows`, each of `image` (colour: 3 channels, or 1), with the output
// colour space OpenCV's decoder asks for; `spare` has room for a row of four samples.
bool readRows(JpegReadState& state, bool colour, unsigned char** rows, JSAMPLE* spare) {
    if (setjmp(state.errors.jump)) {
        return false;
    }
    jpeg_decompress_struct& info = state.info;
    const bool fourComponents = info.num_components == 4;
    if (fourComponents) {
        info.out_color_space = JCS_CMYK;
        info.out_color_components = 4;
    } else if (colour) {
        info.out_color_space = JCS_EXT_BGR;
        info.out_color_components = 3;
    } else {
        info.out_color_space = JCS_GRAYSCALE;
        info.out_color_components = 1;
    }
    if (!jpeg_start_decompress(&info)) {
        return false;
    }
    for (JDIMENSION y = 0; y < info.output_height; ++y) {
        JSAMPROW row = fourComponents ? spare : rows[y];
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            return false;
        }
        if (fourComponents) {
            cmykToBgr(spare, rows[y], static_cast<int>(info.output_width));
        }
    }
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

Decoded decodeJpeg(const FileBytes& file, ReadMode mode) {
    // OpenCV takes a file for JPEG by its first three bytes.
    if (file.size() < 3 || file[0] != 0xFF || file[1] != 0xD8 || file[2] != 0xFF) {
        return std::nullopt;
    }
    JpegReadState state(file);
    JpegFacts facts;
    if (!readFacts(state, facts)) {
        return cv::Mat();
    }
    if (!facts.tables) {
        return std::nullopt;
    }
    if (!decodableSize(facts.width, facts.height)) {
        return cv::Mat();
    }
    // Files of more than one component read as colour in either mode.
    const bool colour = mode == ReadMode::colour || facts.components > 1;
    cv::Mat image(static_cast<int>(facts.height), static_cast<int>(facts.width),
                  colour ? CV_8UC3 : CV_8UC1);
    std::vector<unsigned char*> rows(facts.height);
    for (int y = 0; y < image.rows; ++y) {
        rows[static_cast<std::size_t>(y)] = image.ptr(y);
    }
    std::vector<JSAMPLE> spare(static_cast<std::size_t>(facts.width) * 4);
    if (!readRows(state, colour, rows.data(), spare.data())) {
        return cv::Mat();
    }
    return image;
}

}  // namespace tamrel
