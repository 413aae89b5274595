/*
 * Checks how a chip is picked as the header controller, first through the two functions that judge
 * plain arguments, then through the whole search under /sys/class/gpio. The first two tests need
 * no files and run over tables. The later ones use the board fixture: chips are laid out with
 * AddChip, single entries are spoiled, and GPIO_CHIP_Header_Base is asked again after each change.
 */
#include "gpio_chip.h"

#include <vector>

#include "test_board.h"

namespace {

using test_board::BoardTest;

// The result adds up as bits, 1 for the label and 2 for the names, but the size is tested first:
// 27 lines give 0 even with both in favour, and 28 are just enough.
TEST(GpioChipFitTest, LabelsNamesAndSize) {
  struct Case {
    const char* label;
    int ngpio, names, fit;
  } cases[] = {
      {"pinctrl-bcm2835", 54, 0, 1},  // Pi 1 to 3
      {"pinctrl-bcm2711", 58, 0, 1},  // Pi 4
      {"pinctrl-rp1", 54, 0, 1},      // Pi 5's header, behind RP1
      {"pinctrl-bcm2711", 58, 1, 3},
      {"gpio-sim.0-node0", 58, 1, 2},  // named as a Pi names its header
      {"pinctrl-bcm2712", 54, 0, 0},   // the Pi 5's SoC lines: not the header
      {"raspberrypi-exp-gpio", 8, 0, 0},
      {"pinctrl-bcm2711 ", 58, 0, 0},  // labels compare whole
      {"pinctrl-bcm2711", 27, 1, 0},   // no line 27: cannot be the header
      {"pinctrl-bcm2711", 28, 0, 1},
      {"", 58, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GPIO_CHIP_Header_Fit(c.label, c.ngpio, c.names), c.fit)
        << c.label << " " << c.ngpio << " " << c.names;
}

TEST(GpioChipFitTest, HeaderLineNames) {
  for (unsigned line = 2; line <= 27; line++)
    EXPECT_TRUE(GPIO_CHIP_Header_Line_Name(line, ("GPIO" + std::to_string(line)).c_str()));
  struct Case {
    unsigned line;
    const char* name;
    int fits;
  } cases[] = {
      {0, "ID_SDA", 1}, {1, "ID_SCL", 1},  {0, "GPIO0", 0},  {1, "ID_SDA", 0},
      {2, "GPIO3", 0},  {2, "GPIO02", 0},  {2, "gpio2", 0},  {27, "GPIO27 ", 0},
      {28, "GPIO28", 0}, {2, "", 0},       {27, "GPIO2", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GPIO_CHIP_Header_Line_Name(c.line, c.name), c.fits) << c.line << " " << c.name;
}

struct Chip {
  int base, ngpio;
  const char* label;
};

using GpioChipBaseTest = BoardTest;

// A low base only breaks ties: 400 loses to 454 because its label earns no fit, while 512 beats
// 600 between equal labels.
TEST_F(GpioChipBaseTest, BaseOfTheHeaderControllerNotTheLowest) {
  struct Case {
    const char* what;
    std::vector<Chip> chips;
    int base;
  } cases[] = {
      {"6.6+ Pi 4", {{512, 58, "pinctrl-bcm2711"}, {570, 8, "raspberrypi-exp-gpio"}}, 512},
      {"6.1 with a chip before it", {{504, 8, "9030000.pl061"}, {446, 58, "pinctrl-bcm2711"}}, 446},
      {"lower chip of another kind", {{400, 32, "brcmvirt-gpio"}, {454, 54, "pinctrl-bcm2835"}},
       454},
      {"Pi 5", {{512, 32, "gpio-brcmstb@107d508500"}, {544, 15, "gpio-brcmstb@107d508520"},
                {571, 54, "pinctrl-rp1"}}, 571},
      {"Pi 5 on 6.6+: the SoC's four chips first",
       {{512, 32, "gpio-brcmstb@107d508500"}, {544, 4, "gpio-brcmstb@107d508520"},
        {548, 17, "gpio-brcmstb@107d517c00"}, {565, 6, "gpio-brcmstb@107d517c20"},
        {571, 54, "pinctrl-rp1"}}, 571},
      {"older kernels", {{0, 54, "pinctrl-bcm2835"}, {504, 8, "raspberrypi-exp-gpio"}}, 0},
      {"no controller", {{512, 8, "9030000.pl061"}}, -1},
      {"a Pi label on too few lines", {{512, 8, "pinctrl-bcm2711"}}, -1},
      {"no chips", {}, -1},
      {"two controllers: the lower base", {{600, 58, "pinctrl-bcm2711"}, {512, 58, "pinctrl-bcm2711"}},
       512},
      {"a base past 999", {{1000, 58, "pinctrl-bcm2711"}}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a board without the chips of the row before, or the rows that expect -1 could
    // find one. The pair keeps the framework's own SetUp and TearDown calls balanced.
    TearDown();
    SetUp();
    for (const Chip& chip : c.chips) AddChip(chip.base, chip.ngpio, chip.label);
    EXPECT_EQ(GPIO_CHIP_Header_Base(), c.base);
  }
}

// With a readable base, 446 would win the tie against 512, so getting 512 shows that the entry was
// dropped.
TEST_F(GpioChipBaseTest, UnreadableChipEntriesAreSkipped) {
  AddChip(512, 58, "pinctrl-bcm2711");
  AddChip(446, 58, "pinctrl-bcm2711");
  SetGpio("gpiochip446/base", "44x\n");  // no number: not judged at all
  EXPECT_EQ(GPIO_CHIP_Header_Base(), 512);
  ASSERT_EQ(mkdir("/sys/class/gpio/gpiochipX", 0755), 0);  // not a chip's name
  // A missing label counts as an empty one, which leaves 512 without a fit; 446 still has its bad
  // base.
  ASSERT_EQ(unlink("/sys/class/gpio/gpiochip512/label"), 0);
  EXPECT_EQ(GPIO_CHIP_Header_Base(), -1);
}

}  // namespace
