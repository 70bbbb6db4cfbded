/*
 * Turns a label image into the list of pixels to train on, and looks at that list for signs of a
 * wrongly made label image. The scan passes over the rows twice: the first pass counts per band
 * and column, a running sum turns the counts into write positions, and the second pass fills the
 * list. Both passes must accept the same pixels and cut the rows into the same bands.
 * likelyMistake then works from the finished list and the same label image, and only returns a
 * text; refusing labels is left to the scan.
 */
#include "commands/LabelScan.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/FileError.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// Runs task(b) for every band b, on the threads of `pool` when there is one.
template <typename Task>
void forEachBand(std::size_t bands, WorkerPool* pool, const Task& task) {
    // The calling thread runs the bands in order here, so a task needs no pool to work.
    if (pool == nullptr) {
        for (std::size_t band = 0; band < bands; ++band) {
            task(band);
        }
        return;
    }
    pool->forEach(bands, task);
}

// The scan over labels of one type of sample, in bands of rows: each band counts the pixels
// to train on in every column, the counts give every band its place in every column (a column's
// pixels from the top band down), and each band writes its pixels there. The pixels and their
// order do not depend on the number of bands; without a pool there is one.
template <typename Sample>
ScannedLabels scanSamples(const cv::Mat& labels, int width, int height, const LabelRules& rules,
                          const std::string& path, WorkerPool* pool) {
    const int margin = rules.margin;
    const auto ignored = [&](std::uint32_t label) {
        return rules.ignore && label == *rules.ignore;
    };
    // Rows left between the two margins. An image of height 10 with margin 6 gives 10 - 12 = -2,
    // held at 0, and ends in the error for no pixel to train on.
    const auto rows = static_cast<std::size_t>(std::max(height - 2 * margin, 0));
    const auto columns = static_cast<std::size_t>(std::max(width, 0));
    // Four bands per thread even out rows that cost different amounts. There is at least one band
    // and no more bands than rows: 4 threads ask for 16 bands, but 10 rows get 10.
    const std::size_t bands = pool == nullptr
                                  ? 1
                                  : std::clamp<std::size_t>(std::size_t{pool->size()} * 4, 1,
                                                            std::max<std::size_t>(rows, 1));
    // Multiplying before dividing makes each band end where the next begins, with no row lost or
    // taken twice: 10 rows in 4 bands are cut at 0, 2, 5, 7 and 10.
    const auto rowsOf = [&](std::size_t band) {
        return std::pair<int, int>(margin + static_cast<int>(rows * band / bands),
                                   margin + static_cast<int>(rows * (band + 1) / bands));
    };
    // What one band saw. Each band writes only its own entry, so the threads need no lock;
    // `largest` leaves out ignored labels and those beyond the limit.
    struct Found {
        std::uint64_t beyond = 0;
        std::uint32_t firstBeyond = 0;
        std::uint32_t largest = 0;
    };
    std::vector<Found> found(bands);
    // Per band and column, the pixels to train on; then where the band's pixels of the column
    // start among all the pixels.
    std::vector<std::uint32_t> places(bands * columns, 0);
    forEachBand(bands, pool, [&](std::size_t band) {
        Found& here = found[band];
        // The band's own stretch of `places`, one count per image column.
        std::uint32_t* perColumn = places.data() + band * columns;
        const auto [first, end] = rowsOf(band);
        for (int y = first; y < end; ++y) {
            const Sample* row = labels.ptr<Sample>(y);
            for (int x = margin; x < width - margin; ++x) {
                const std::uint32_t label = row[x];
                // Tested before the limit, so an ignored value may lie beyond it, as 255 does with
                // --labels 3.
                if (ignored(label)) {
                    continue;
                }
                if (label >= rules.labelLimit) {
                    here.firstBeyond = here.beyond == 0 ? label : here.firstBeyond;
                    ++here.beyond;
                    continue;
                }
                ++perColumn[x];
                here.largest = std::max(here.largest, label);
            }
        }
    });
    ScannedLabels scanned;
    std::uint64_t beyond = 0;
    std::uint32_t firstBeyond = 0;
    for (const Found& here : found) {
        // The bands are joined from the top down, so the label named in the message is the first
        // one in row order however many bands there were.
        firstBeyond = beyond == 0 ? here.firstBeyond : firstBeyond;
        beyond += here.beyond;
        scanned.largestLabel = std::max(scanned.largestLabel, here.largest);
    }
    if (beyond > 0) {
        const std::string limit =
            rules.limitGiven
                ? "the " + std::to_string(rules.labelLimit) + " labels of --labels (0 to " +
                      std::to_string(rules.labelLimit - 1) + ")"
                : "the largest label tamrel takes, " + std::to_string(rules.labelLimit - 1);
        throw FileError(path, std::to_string(beyond) + " pixels hold labels beyond " + limit +
                                  ", such as " + std::to_string(firstBeyond));
    }
    std::uint32_t total = 0;
    // Replaces each count by the number of pixels that come before it, column by column and,
    // within a column, band by band. Counts of 2 and 3 in the first column and 1 and 0 in the
    // second become places 0, 2, 5 and 6, with a total of 6.
    for (int x = margin; x < width - margin; ++x) {
        for (std::size_t band = 0; band < bands; ++band) {
            std::uint32_t& place = places[band * columns + static_cast<std::size_t>(x)];
            const std::uint32_t count = place;
            place = total;
            total += count;
        }
    }
    if (total == 0) {
        throw FileError(
            path, "has no pixel to train on: every pixel at least " + std::to_string(margin) +
                      " pixels from the border " +
                      (rules.ignore ? "holds the ignored value " + std::to_string(*rules.ignore)
                                    : std::string("is outside the image")));
    }
    TrainingPixels& pixels = scanned.pixels;
    pixels.positions.resize(total);
    pixels.labels.resize(total);
    // The ranges worked out above do not overlap, so the bands can write into the shared lists at
    // the same time.
    forEachBand(bands, pool, [&](std::size_t band) {
        std::uint32_t* place = places.data() + band * columns;
        const auto [first, end] = rowsOf(band);
        for (int y = first; y < end; ++y) {
            const Sample* row = labels.ptr<Sample>(y);
            for (int x = margin; x < width - margin; ++x) {
                // Must accept just what the first pass counted; one pixel more would run into the
                // next band's places.
                if (!ignored(row[x]) && row[x] < rules.labelLimit) {
                    const std::uint32_t at = place[x]++;
                    // Counted in the image's width, not that of the labels, which may be wider: x
                    // 7, y 6 in an image 100 wide is 607.
                    pixels.positions[at] =
                        static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(width) +
                        static_cast<std::uint32_t>(x);
                    // One byte holds the label only as long as the limit is at most 256.
                    pixels.labels[at] = static_cast<std::uint8_t>(row[x]);
                }
            }
        }
    });
    return scanned;
}

}  // namespace

ScannedLabels scanLabels(const cv::Mat& labels, int width, int height, const LabelRules& rules,
                         const std::string& path, WorkerPool* pool) {
    // Larger labels pass, and the scan reads their top-left width x height. The type must be
    // checked here because it picks the sample type through which the rows are read.
    if ((labels.type() != CV_8UC1 && labels.type() != CV_16UC1) || labels.cols < width ||
        labels.rows < height) {
        throw std::invalid_argument("scanLabels: the labels of " + path +
                                    " are not one 8- or 16-bit channel covering the image");
    }
    return labels.type() == CV_8UC1
               ? scanSamples<std::uint8_t>(labels, width, height, rules, path, pool)
               : scanSamples<std::uint16_t>(labels, width, height, rules, path, pool);
}

std::optional<std::string> likelyMistake(const cv::Mat& labels, cv::Size size,
                                         const ScannedLabels& scanned, int margin) {
    std::uint64_t counts[256] = {};
    for (const std::uint8_t label : scanned.pixels.labels) {
        ++counts[label];
    }
    const std::uint64_t total = scanned.pixels.labels.size();
    int distinct = 0;
    int dominant = 0;
    for (int label = 0; label < 256; ++label) {
        distinct += counts[label] > 0 ? 1 : 0;
        // On a tie the lower label stays dominant.
        dominant = counts[label] > counts[dominant] ? label : dominant;
    }
    if (distinct == 2 && counts[0] > 0 && counts[255] > 0) {
        return std::string(
            "holds only 0 and 255, as a mask does: they train as labels 0 and 255 "
            "of a model of 256 labels; to train them as labels 1 and 2, pass "
            "--label-colours auto --ignore-colour none");
    }
    // Three quarters in whole numbers: 750 of 1000 pixels give 3000 against 3000 and go on, 749
    // give 2996 and stop here.
    if (distinct < 2 || total == 0 || counts[dominant] * 4 < total * 3) {
        return std::nullopt;
    }
    // The same interior as the scan's. It cannot be empty here, since two distinct labels were
    // found inside it.
    const cv::Rect interior(margin, margin, size.width - 2 * margin, size.height - 2 * margin);
    cv::Mat isDominant = labels(interior) == dominant;
    cv::Mat near;
    // A 5 x 5 square reaches two pixels each way, so `near` covers the dominant label and what
    // lies within two pixels of it.
    cv::dilate(isDominant, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    const auto others = static_cast<std::uint64_t>(cv::countNonZero(~isDominant));
    cv::Mat nearOthers = near & ~isDominant;
    const auto thin = static_cast<std::uint64_t>(cv::countNonZero(nearOthers));
    // Strokes five pixels wide have about four of five pixels near the dominant label and count as
    // thin. A 20 x 20 block surrounded by it has 400 - 16 x 16 = 144 near pixels, 36 %, and does
    // not.
    if (others == 0 || thin * 5 < others * 3) {
        return std::nullopt;
    }
    const std::string value = std::to_string(dominant);
    return "label " + value + " holds " + std::to_string(counts[dominant] * 100 / total) +
           " % of the pixels to train on and the others lie in thin strokes, as scribbles over "
           "unlabelled pixels do; if " +
           value + " marks unlabelled pixels, pass --ignore " + value;
}

}  // namespace tamrel
