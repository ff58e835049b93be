#include "report/Progress.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace pipetool {

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    (void)std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    (void)std::snprintf(text, sizeof text,
                        bytes < 10    ? "%.2f %s"
                        : bytes < 100 ? "%.1f %s"
                                      : "%.0f %s",
                        bytes, kUnits[unit]);
  }
  return text;
}

std::string FormatDuration(double seconds) {
  const auto whole = static_cast<unsigned long long>(seconds > 0 ? seconds : 0);
  char text[48];
  (void)std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
  return text;
}

namespace {

unsigned Percent(const ProgressFigures& f) {
  return static_cast<unsigned>(std::min(f.written, f.total) * 100 / f.total);
}

}  // namespace

std::string ProgressLine(const ProgressFigures& f, const std::string& prefix, std::size_t width) {
  struct Field {
    int place;  // on the line, left to right
    std::string text;
  };
  const double average = f.seconds > 0 ? static_cast<double>(f.written) / f.seconds : 0;
  const bool total = f.total != 0;
  // By importance.
  std::vector<Field> fields;
  fields.push_back({0, FormatBytes(static_cast<double>(f.written)) + " written"});
  if (total) {
    fields.push_back({7, std::to_string(Percent(f)) + "%"});
  }
  if (f.drop) {
    fields.push_back({4, FormatBytes(static_cast<double>(f.dropped)) + " dropped"});
  }
  fields.push_back({1, FormatBytes(f.currentRate) + "/s"});
  if (total) {
    const auto left = static_cast<double>(f.total - std::min(f.written, f.total));
    fields.push_back({8, average > 0 ? "ETA " + FormatDuration(left / average) : "ETA -:--:--"});
  }
  fields.push_back({3, "ring " + std::to_string(f.fillPercent) + "%"});
  fields.push_back({5, FormatDuration(f.seconds)});
  fields.push_back({2, "avg " + FormatBytes(average) + "/s"});

  constexpr std::size_t kSeparator = 2;  // ", "
  const std::size_t room = width > prefix.size() ? width - prefix.size() : 0;
  std::vector<Field> shown;
  std::size_t used = 0;
  for (Field& field : fields) {
    const std::size_t cost = field.text.size() + (shown.empty() ? 0 : kSeparator);
    if (used + cost <= room) {
      used += cost;
      shown.push_back(std::move(field));
    }
  }
  constexpr std::size_t kSmallestBar = 12;
  if (total && used + kSeparator + kSmallestBar <= room) {
    const std::size_t inside = std::min<std::size_t>(room - used - kSeparator, 52) - 2;
    const std::size_t done = inside * Percent(f) / 100;
    std::string bar = "[" + std::string(done, '=');
    if (done < inside) {
      bar += '>';
      bar.append(inside - done - 1, ' ');
    }
    shown.push_back({6, bar + "]"});
  }
  std::sort(shown.begin(), shown.end(),
            [](const Field& a, const Field& b) { return a.place < b.place; });
  std::string line = prefix;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    line += (i == 0 ? "" : ", ") + shown[i].text;
  }
  if (line.size() > width) {
    line.resize(width);  // a terminal narrower than the first field
  }
  return line;
}

std::string NumericLine(const ProgressFigures& f) {
  return f.total != 0 ? std::to_string(Percent(f)) : std::to_string(f.written);
}

std::string SummaryLine(const SummaryFigures& f) {
  const double average = f.seconds > 0 ? static_cast<double>(f.written) / f.seconds : 0;
  char seconds[32];
  (void)std::snprintf(seconds, sizeof seconds, "%.2f s", f.seconds);
  std::string line = std::to_string(f.written) + " bytes (" +
                     FormatBytes(static_cast<double>(f.written)) + ") in " + seconds + ", " +
                     FormatBytes(average) + "/s, peak fill " + std::to_string(f.peakFillPercent) +
                     "%, " + std::to_string(f.dropped) + " bytes dropped";
  if (f.stoppedBy != nullptr) {
    line += ", stopped by ";
    line += f.stoppedBy;
  }
  return line;
}

double ProgressDisplay::CurrentRate(Clock::time_point now, std::uint64_t written) {
  history_.emplace_back(now, written);
  while (history_.size() > 2 && now - history_[1].first >= std::chrono::seconds(1)) {
    history_.pop_front();
  }
  const double span = std::chrono::duration<double>(now - history_.front().first).count();
  return span > 0 ? static_cast<double>(written - history_.front().second) / span : 0;
}

void ProgressDisplay::Draw(const ProgressFigures& figures) {
  if (numeric_) {
    (void)std::fprintf(out_, "%s\n", NumericLine(figures).c_str());
    (void)std::fflush(out_);
    return;
  }
  // One column short of the width: a line that fills the last column leaves some terminals
  // waiting to wrap, and the next \r would go to the wrong line.
  Show(ProgressLine(figures, prefix_, width_ - 1));
}

void ProgressDisplay::Finish(const std::string& line) {
  Show(line);
  (void)std::fputc('\n', out_);
  (void)std::fflush(out_);
  shown_ = 0;
}

void ProgressDisplay::Break() {
  if (shown_ != 0) {
    (void)std::fputc('\n', out_);
    shown_ = 0;
  }
}

void ProgressDisplay::Show(const std::string& line) {
  std::string text = line;
  if (shown_ != 0) {
    if (terminal_) {
      text = "\r" + text + "\033[K";  // rub out the rest, whatever the width was
    } else {
      text = "\r" + text;
      if (line.size() < shown_) {
        text.append(shown_ - line.size(), ' ');
      }
    }
  }
  (void)std::fputs(text.c_str(), out_);
  (void)std::fflush(out_);
  shown_ = line.size();
}

}  // namespace pipetool
