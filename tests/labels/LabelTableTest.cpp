// The names and painted colours of labels: how colours are written and read, which names are
// taken, and the look-up of a label by its colour.

#include "labels/LabelTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamrel {
namespace {

// Guards the colours' text, both ways, and what is not a colour.
TEST(LabelTable, ColoursAreWrittenAndReadAsHex) {
    EXPECT_EQ(LabelTable::hexOf(0x00FF7F), "#00ff7f");
    EXPECT_EQ(LabelTable::hexOf(0), "#000000");
    EXPECT_EQ(LabelTable::colourNamed("#00ff7f"), 0x00FF7Fu);
    EXPECT_EQ(LabelTable::colourNamed("#A0b1C2"), 0xA0B1C2u);
    for (const char* wrong :
         {"", "#", "00ff7f", "#00ff7", "#00ff7f0", "#00fg7f", "red", " #00ff7f"}) {
        EXPECT_EQ(LabelTable::colourNamed(wrong), std::nullopt) << "'" << wrong << "'";
    }
}

// Guards the names that can stand in every table and list: printable, no comma, not empty,
// not padded, at most 64 bytes.
TEST(LabelTable, NamesThatTablesCanHold) {
    for (const char* good : {"sky", "cell nucleus", "Ölfleck", "a-b_c.d"}) {
        EXPECT_EQ(LabelTable::faultOfName(good), std::nullopt) << good;
    }
    EXPECT_EQ(LabelTable::faultOfName(std::string(64, 'n')), std::nullopt);
    const struct {
        std::string name;
        const char* fault;
    } bad[] = {{"", "is empty"},
               {std::string(65, 'n'), "is longer than 64 bytes"},
               {"a,b", "holds a comma"},
               {"a\tb", "holds a comma or a character that is not printable"},
               {"line\n", "not printable"},
               {" sky", "starts or ends with a space"},
               {"sky ", "starts or ends with a space"}};
    for (const auto& [name, fault] : bad) {
        const std::optional<std::string> found = LabelTable::faultOfName(name);
        ASSERT_TRUE(found) << "'" << name << "'";
        EXPECT_NE(found->find(fault), std::string::npos) << *found;
    }
}

// Guards the table itself: names and colours per label, the look-up by colour, and equality,
// which resuming and merging rely on.
TEST(LabelTable, LabelsByNameAndColour) {
    LabelTable table;
    EXPECT_TRUE(table.empty());
    table.setName(2, "grass");
    table.paintInColours(0x000000);
    table.setColour(1, 0x0072B2);
    table.setColour(2, 0x009E73);
    EXPECT_EQ(table.extent(), 3u);
    EXPECT_EQ(table.nameOf(2), "grass");
    EXPECT_EQ(table.nameOf(1), "");
    EXPECT_EQ(table.nameOf(200), "");
    EXPECT_EQ(table.labelOfColour(0x009E73), 2u);
    EXPECT_EQ(table.labelOfColour(0x000000), std::nullopt);
    EXPECT_EQ(table.colourOf(0), std::nullopt);
    EXPECT_EQ(table.names(), (std::vector<std::string>{"", "", "grass"}));
    EXPECT_EQ(table.colours(), (std::vector<std::string>{"", "#0072b2", "#009e73"}));
    LabelTable same = table;
    EXPECT_EQ(same, table);
    same.setName(1, "brick");
    EXPECT_NE(same, table);
    LabelTable transparent = table;
    transparent.paintInColours(std::nullopt);
    EXPECT_NE(transparent, table);
}

}  // namespace
}  // namespace tamrel
