#pragma once
// What a window on an Xvfb display shows, read the way a player reads it: a screenshot
// of its part of the screen and tesseract's words with their boxes.

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/x_session.hpp"

namespace kv::test {

// A word tesseract found, in screen coordinates.
struct Word {
  std::string text;
  int left = 0, top = 0, width = 0, height = 0;
  int centre_x() const { return left + width / 2; }
  int centre_y() const { return top + height / 2; }
};

// What the window shows: its text, and every word with its box.
struct Reading {
  std::string text;
  std::vector<Word> words;
  std::optional<Word> word(const std::string& wanted) const {
    for (const auto& found : words)
      if (found.text == wanted) return found;
    return std::nullopt;
  }
};

// A part of the screen as a picture file; `filter` are more convert options.
inline std::filesystem::path screen_part(const std::string& display, int x, int y, int width,
                                         int height, const std::filesystem::path& folder,
                                         const std::string& filter = "") {
  const auto screen = folder / "screen.png", part = folder / "part.png";
  output_of("DISPLAY=" + display + " import -window root " + shell_quote(screen));
  output_of("convert " + shell_quote(screen) + " -crop " + std::to_string(width) + "x" +
            std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) +
            " +repage " + filter + " " + shell_quote(part));
  return part;
}

// Light text on a dark page reads best inverted, and its small print (the build
// number) only at twice the size. One thread for tesseract: left to itself it takes
// every core, and the launcher under test is starved of them.
inline Reading read_window(const std::string& display, const Geometry& where,
                           const std::filesystem::path& folder) {
  constexpr int kScale = 2;
  const auto shot = screen_part(display, where.x, where.y, where.width, where.height, folder,
                                "-negate -resize 200%");
  Reading reading;
  std::istringstream tsv(
      output_of("OMP_THREAD_LIMIT=1 tesseract " + shell_quote(shot) + " - tsv 2>/dev/null"));
  std::string line;
  std::getline(tsv, line);  // the column names
  while (std::getline(tsv, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 12 || cells[11].empty() || cells[11] == " ") continue;
    Word word{cells[11], std::stoi(cells[6]) / kScale + where.x,
              std::stoi(cells[7]) / kScale + where.y, std::stoi(cells[8]) / kScale,
              std::stoi(cells[9]) / kScale};
    reading.text += word.text + " ";
    reading.words.push_back(std::move(word));
  }
  return reading;
}

}  // namespace kv::test
