#include "commands/ConfusionMatrix.h"

#include <gtest/gtest.h>

#include <optional>

namespace tamrel {
namespace {

ConfusionMatrix matrixOf(std::uint32_t labels,
                         std::initializer_list<std::initializer_list<int>> counts) {
    ConfusionMatrix matrix(labels);
    std::uint32_t truth = 0;
    for (const auto& row : counts) {
        std::uint32_t classified = 0;
        for (const int count : row) {
            for (int i = 0; i < count; ++i) {
                matrix.add(truth, classified);
            }
            ++classified;
        }
        ++truth;
    }
    return matrix;
}

void expectNear(const std::optional<double>& got, double want, const char* what) {
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_DOUBLE_EQ(*got, want) << what;
}

// Guards the measures on a matrix whose rows are the truth: label 0 is confused with label 1
// both ways, label 2 never occurs and is never given, label 3 occurs but is never given, label
// 4 is given but never occurs. Labels without pixels on either side have no precision, recall
// or IoU and stay out of the mean IoU; a label on one side only has an IoU of 0.
TEST(ConfusionMatrix, MeasuresOfAHandMadeMatrix) {
    const ConfusionMatrix matrix = matrixOf(5, {
                                                   {6, 2, 0, 0, 1},  // truth 0
                                                   {1, 3, 0, 0, 0},  // truth 1
                                                   {0, 0, 0, 0, 0},  // truth 2
                                                   {2, 0, 0, 0, 0},  // truth 3
                                                   {0, 0, 0, 0, 0},  // truth 4
                                               });
    EXPECT_EQ(matrix.total(), 15u);
    expectNear(matrix.accuracy(), 9.0 / 15.0, "accuracy");

    expectNear(matrix.precision(0), 6.0 / 9.0, "precision 0");
    expectNear(matrix.recall(0), 6.0 / 9.0, "recall 0");
    expectNear(matrix.iou(0), 6.0 / 12.0, "IoU 0");
    EXPECT_EQ(matrix.support(0), 9u);

    expectNear(matrix.precision(1), 3.0 / 5.0, "precision 1");
    expectNear(matrix.recall(1), 3.0 / 4.0, "recall 1");
    expectNear(matrix.iou(1), 3.0 / 6.0, "IoU 1");
    EXPECT_EQ(matrix.support(1), 4u);

    EXPECT_EQ(matrix.precision(2), std::nullopt);
    EXPECT_EQ(matrix.recall(2), std::nullopt);
    EXPECT_EQ(matrix.iou(2), std::nullopt);
    EXPECT_EQ(matrix.support(2), 0u);

    EXPECT_EQ(matrix.precision(3), std::nullopt);
    expectNear(matrix.recall(3), 0.0, "recall 3");
    expectNear(matrix.iou(3), 0.0, "IoU 3");
    EXPECT_EQ(matrix.support(3), 2u);

    expectNear(matrix.precision(4), 0.0, "precision 4");
    EXPECT_EQ(matrix.recall(4), std::nullopt);
    expectNear(matrix.iou(4), 0.0, "IoU 4");
    EXPECT_EQ(matrix.support(4), 0u);

    expectNear(matrix.meanIou(), (0.5 + 0.5 + 0.0 + 0.0) / 4.0, "mean IoU");
}

// Guards the matrix without pixels: nothing to measure, no figure made up.
TEST(ConfusionMatrix, EmptyMatrixHasNoFigures) {
    const ConfusionMatrix matrix(3);
    EXPECT_EQ(matrix.total(), 0u);
    EXPECT_EQ(matrix.accuracy(), std::nullopt);
    EXPECT_EQ(matrix.meanIou(), std::nullopt);
    for (std::uint32_t label = 0; label < 3; ++label) {
        EXPECT_EQ(matrix.iou(label), std::nullopt);
        EXPECT_EQ(matrix.support(label), 0u);
    }
}

}  // namespace
}  // namespace tamrel
