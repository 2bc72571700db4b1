#include "banner.h"

#include <string>
#include <string_view>

namespace mirto::frontend {
namespace {

// Code page 866 double-line frame.
constexpr char kTopLeft = '\xC9';
constexpr char kTopRight = '\xBB';
constexpr char kBottomLeft = '\xC8';
constexpr char kBottomRight = '\xBC';
constexpr char kHorizontal = '\xCD';
constexpr char kVertical = '\xBA';

// The texts inside the frame, each beginning with its blank. The maker is of our own invention.
constexpr std::string_view kInnerTexts[] = {
    " \x8C\xA8\xE0\xE2\xAE, \xA2\xA5\xE0\xE1\xA8\xEF 2.4",  //  Мирто, версия 2.4
    " \x8E\x8E\x8E \"\x8E\xA1\xE0\xA0\xA7\xA5\xE6\", \xA3. \x8F\xE0\xA8\xAC\xA5\xE0\xE1\xAA, 2001",  //  ООО "Образец", г. Примерск, 2001
    " \x92\xA5\xAB. (555) 555-0100, \xE4\xA0\xAA\xE1 (555) 555-0101",  //  Тел. (555) 555-0100, факс (555) 555-0101
    " \x91\xA0\xA9\xE2 www.example.com, \xAF\xAE\xE7\xE2\xA0 mirto@example.com",  //  Сайт www.example.com, почта mirto@example.com
};

constexpr bool AllFit() {
  for (std::string_view text : kInnerTexts) {
    if (text.size() > static_cast<std::size_t>(kBannerInnerWidth)) return false;
  }
  return true;
}
static_assert(AllFit(), "every banner text fits the inner width");

std::string Indent() { return std::string(kBannerIndent, ' '); }

std::string BorderLine(char left, char right) {
  return Indent() + left + std::string(kBannerInnerWidth, kHorizontal) + right;
}

std::string TextLine(std::string_view text) {
  std::string inner(text);
  inner.resize(kBannerInnerWidth, ' ');
  return Indent() + kVertical + inner + kVertical;
}

}  // namespace

void ShowBanner(Console& console) {
  console.Write(BorderLine(kTopLeft, kTopRight));
  console.LineEnd();
  for (std::string_view text : kInnerTexts) {
    console.Write(TextLine(text));
    console.LineEnd();
  }
  console.Write(BorderLine(kBottomLeft, kBottomRight));
  console.LineEnd();
}

}  // namespace mirto::frontend
