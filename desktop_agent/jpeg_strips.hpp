// Joins the JPEGs of horizontal strips of one picture into one JPEG, so that a large picture can
// be encoded on several threads at once. Used by image preparation for rendered PDF pages.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desktop_agent {

// The strips, top to bottom: baseline JPEGs of the same width, written with the same settings
// (the same tables), each but the last a whole number of MCU rows high and all but the last of
// the same height, the last no higher than the others. The result holds the strips'
// entropy-coded data one after the other, separated by restart markers every strip's worth of
// MCUs, under the first strip's headers with the total height: it decodes to exactly the pixels
// of one JPEG of the whole picture. Nothing when the strips do not fit together that way.
std::optional<std::string> join_jpeg_strips(const std::vector<std::string>& strips);

}  // namespace desktop_agent
