#include "report/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/Messages.h"
#include "report/SharedLines.h"

namespace pipetool {

namespace {

// `value` in three significant digits of the largest of the six `units` (each `base` times the
// one before) that it fills, the unit after the number as `pattern` puts it ("%.*f %s").
std::string ThreeDigits(double value, double base, const char* const (&units)[6],
                        const char* pattern) {
  constexpr std::size_t kLast = 5;
  std::size_t unit = 0;
  while (value >= base && unit < kLast) {
    value /= base;
    ++unit;
  }
  // The decimals are chosen by what the rounding makes of the value, not by the value: 9.999
  // shows as "10.0", 1023.7 KiB as "1.00 MiB".
  char text[48];
  for (int decimals = unit == 0 ? 0 : 2;;) {
    (void)std::snprintf(text, sizeof text, pattern, decimals, value, units[unit]);
    const double shown = std::strtod(text, nullptr);
    if (shown >= base && unit < kLast) {
      value /= base;
      ++unit;
      decimals = 2;
    } else if (decimals > 0 && shown >= (decimals == 2 ? 10 : 100)) {
      --decimals;
    } else {
      return text;
    }
  }
}

}  // namespace

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  return ThreeDigits(bytes, 1024, kUnits, "%.*f %s");
}

std::string FormatLines(double lines) {
  static const char* const kUnits[] = {"", "k", "M", "G", "T", "P"};
  const std::string count = ThreeDigits(lines, 1000, kUnits, "%.*f%s");
  return count + (count == "1" ? " line" : " lines");
}

namespace {

// A figure that is whole in exact arithmetic (1000 s to go) can come out a hair below it where
// doubles carry x87's extra precision (32-bit x86); truncating must not turn it into 999.
unsigned long long Whole(double value) {
  return value > 0 ? static_cast<unsigned long long>(value + 1e-6) : 0;
}

}  // namespace

std::string FormatDuration(double seconds) {
  const auto whole = Whole(seconds);
  char text[48];
  (void)std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
  return text;
}

namespace {

constexpr double kSixHours = 6 * 3600;

// A count of the stream: bytes, or lines in line mode.
std::string Amount(const ProgressFigures& f, double value) {
  return f.lines ? FormatLines(value) : FormatBytes(value);
}

double Average(const ProgressFigures& f) {
  return f.seconds > 0 ? static_cast<double>(f.written) / f.seconds : 0;
}

// Bytes still to go: to the total, or after a stop to the end of what was read. -1: unknown.
double Left(const ProgressFigures& f) {
  if (f.stopping) {
    const std::uint64_t out = f.written + f.dropped;
    return static_cast<double>(f.read > out ? f.read - out : 0);
  }
  if (f.total == 0) {
    return -1;
  }
  return static_cast<double>(f.total - std::min(f.written, f.total));
}

// What the percentage and the bar measure: the total, or after a stop what was read.
std::uint64_t Goal(const ProgressFigures& f) { return f.stopping ? f.read : f.total; }

unsigned Percent(const ProgressFigures& f) {
  const std::uint64_t goal = Goal(f);
  if (goal == 0) {
    return f.stopping ? 100 : 0;
  }
  const std::uint64_t done = std::min(f.stopping ? f.written + f.dropped : f.written, goal);
  return static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(goal) * 100);
}

// Seconds to go at `rate`; -1 when it cannot be told.
double Eta(const ProgressFigures& f, double rate) {
  const double left = Left(f);
  if (left < 0) {
    return -1;
  }
  if (left == 0) {
    return 0;
  }
  return rate > 0 ? left / rate : -1;
}

// The recent rate, falling back on the average before there is a recent one.
double EtaRate(const ProgressFigures& f) { return f.recentRate > 0 ? f.recentRate : Average(f); }

std::string EtaText(double seconds) {
  return seconds >= 0 ? "ETA " + FormatDuration(seconds) : "ETA -:--:--";
}

// "at 14:05:09", or with the date when it is more than six hours away.
std::string ArrivalText(const ProgressFigures& f, double eta) {
  if (eta < 0) {
    return "at --:--:--";
  }
  const std::time_t when = f.now + static_cast<std::time_t>(Whole(eta));
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    return "at --:--:--";
  }
  char text[48];
  (void)std::strftime(text, sizeof text, eta > kSixHours ? "at %Y-%m-%d %H:%M" : "at %H:%M:%S",
                      &local);
  return text;
}

std::string RateText(const ProgressFigures& f, double rate) {
  return "[" + Amount(f, rate) + "/s]";
}

std::string AverageText(const ProgressFigures& f) { return "avg " + Amount(f, Average(f)) + "/s"; }

// "[=====>      ]" in `width` columns, done to `percent`; "[  <=>  ]" moving with the time when
// there is no total to measure against.
std::string Bar(std::size_t width, unsigned percent, bool known, double seconds) {
  if (width < 3) {
    return "";
  }
  const std::size_t inside = width - 2;
  std::string bar(inside, ' ');
  if (known) {
    const std::size_t done = inside * std::min(percent, 100U) / 100;
    std::fill_n(bar.begin(), done, '=');
    if (done < inside) {
      bar[done] = '>';
    }
  } else if (inside >= 3) {
    // Back and forth across the bar, one pass every few seconds.
    const std::size_t span = inside - 3;
    const auto step = static_cast<std::size_t>(seconds * 10);
    const std::size_t cycle = span == 0 ? 1 : 2 * span;
    const std::size_t at = step % cycle <= span ? step % cycle : cycle - step % cycle;
    bar.replace(at, 3, "<=>");
  }
  return "[" + bar + "]";
}

std::string PercentText(const ProgressFigures& f) { return std::to_string(Percent(f)) + "%"; }

// The fields of -F, by their letter; 0 for %p, which is filled in last.
std::string FieldText(char field, const ProgressFigures& f, const std::string& name) {
  switch (field) {
    case 'N':
      if (name.empty()) {
        return "";
      } else {
        char text[256];
        (void)std::snprintf(text, sizeof text, "%9s:", name.c_str());
        return text;
      }
    case 'b':
      return Amount(f, static_cast<double>(f.written));
    case 't':
      return FormatDuration(f.seconds);
    case 'r':
      return RateText(f, f.currentRate);
    case 'a':
      return AverageText(f);
    case 'e':
      return EtaText(Eta(f, EtaRate(f)));
    case 'E':
      return "avg " + EtaText(Eta(f, Average(f)));
    case 'I':
      return ArrivalText(f, Eta(f, EtaRate(f)));
    case 'T':
      return "ring " + std::to_string(f.fillPercent) + "%";
    case 'D':
      return "dropped " + FormatBytes(static_cast<double>(f.dropped));
    case 'L': {
      const double left = Left(f);
      return left >= 0 ? Amount(f, left) + " to go" : "? to go";
    }
    case '%':
      return "%";
    default:
      return "";
  }
}

std::string NumericField(char field, const ProgressFigures& f, const std::string& name) {
  const auto whole = [](double value) { return std::to_string(Whole(value)); };
  switch (field) {
    case 'N':
      return name;
    case 'b':
      return std::to_string(f.written);
    case 't': {
      char text[32];
      (void)std::snprintf(text, sizeof text, "%.2f", f.seconds);
      return text;
    }
    case 'r':
      return whole(f.currentRate);
    case 'a':
      return whole(Average(f));
    case 'p':
      return std::to_string(Percent(f));
    case 'e':
      return whole(Eta(f, EtaRate(f)));
    case 'E':
      return whole(Eta(f, Average(f)));
    case 'I': {
      const double eta = Eta(f, EtaRate(f));
      return eta >= 0 ? whole(static_cast<double>(f.now) + eta) : "0";
    }
    case 'T':
      return std::to_string(f.fillPercent);
    case 'D':
      return std::to_string(f.dropped);
    case 'L':
      return whole(Left(f));
    case '%':
      return "%";
    default:
      return "";
  }
}

constexpr const char* kFields = "NbtraeEIpTDL%";

}  // namespace

std::string ProgressLine(const ProgressFigures& f, const std::string& name, std::size_t width) {
  struct Field {
    int place;  // on the line, left to right
    std::string text;
  };
  const bool known = f.total != 0 && !f.stopping;
  const double eta = Eta(f, EtaRate(f));
  const bool timed = f.stopping || f.total != 0;
  // By importance.
  std::vector<Field> fields;
  fields.push_back({0, Amount(f, static_cast<double>(f.written))});
  if (!f.link.empty()) {
    fields.push_back({11, f.link});
  }
  if (f.stopping) {
    fields.push_back({8, Amount(f, Left(f)) + " to flush"});
  } else if (known) {
    fields.push_back({8, PercentText(f)});
  }
  if (f.drop) {
    // In parentheses right after the bytes written, so that neither reads as the other.
    fields.push_back({1, "(" + FormatBytes(static_cast<double>(f.dropped)) + " dropped)"});
  }
  fields.push_back({3, RateText(f, f.currentRate)});
  if (timed) {
    fields.push_back({9, EtaText(eta)});
  }
  fields.push_back({2, FormatDuration(f.seconds)});
  // With a bar, these come only if it keeps a fair share of the line.
  std::vector<Field> extras;
  if (timed && eta >= 0) {
    extras.push_back({10, ArrivalText(f, eta)});
  }
  extras.push_back({4, AverageText(f)});
  extras.push_back({5, "ring " + std::to_string(f.fillPercent) + "%"});

  const std::size_t room = width > name.size() ? width - name.size() : 0;
  std::vector<Field> shown;
  std::size_t used = 0;
  const auto cost = [&](const Field& field) { return field.text.size() + (shown.empty() ? 0 : 1); };
  for (Field& field : fields) {  // in order: a shorter one behind would come and go as widths vary
    if (used + cost(field) > room) {
      break;
    }
    used += cost(field);
    shown.push_back(std::move(field));
  }
  constexpr std::size_t kSmallestBar = 12;
  constexpr std::size_t kFairBar = 30;
  const bool bar = known && used + 1 + kSmallestBar <= room;
  const std::size_t keep = bar ? 1 + kFairBar : 0;
  const bool whole = shown.size() == fields.size();  // the extras only ever join the lot
  for (Field& field : extras) {
    if (whole && used + cost(field) + keep <= room) {
      used += cost(field);
      shown.push_back(std::move(field));
    }
  }
  if (bar) {
    shown.push_back({7, Bar(std::min<std::size_t>(room - used - 1, 62), Percent(f), true, 0)});
  }
  std::sort(shown.begin(), shown.end(),
            [](const Field& a, const Field& b) { return a.place < b.place; });
  std::string line = name;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    line += (i == 0 ? "" : " ") + shown[i].text;
  }
  if (line.size() > width) {
    line.resize(width);  // a terminal narrower than the first field
  }
  return line;
}

std::string FormatError(const std::string& format) {
  std::size_t bars = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '\n' || format[i] == '\r' || format[i] == '\033') {
      return "a line break or an escape would break the line it is drawn on";
    }
    if (format[i] != '%') {
      continue;
    }
    if (i + 1 == format.size()) {
      return "it ends in a lone %";
    }
    const char field = format[++i];
    if (field == 'p') {
      ++bars;
    } else if (std::string(kFields).find(field) == std::string::npos) {
      return std::string("%") + field + " is not a field (%N %b %t %r %a %p %e %E %I %T %D %L %%)";
    }
  }
  return bars > 1 ? "%p (the bar) can be given once" : "";
}

std::string SwitchedFormat(const std::string& fields, bool named) {
  std::string format = named ? "%N" : "";
  for (const char field : std::string("btraTpeI")) {
    if (fields.find(field) != std::string::npos) {
      format += std::string(format.empty() ? "" : " ") + "%" + field;
    }
  }
  return format;
}

std::string FormatLine(const std::string& format, const ProgressFigures& f, const std::string& name,
                       std::size_t width) {
  std::string before;
  std::string after;
  bool bar = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    std::string& text = bar ? after : before;
    if (format[i] != '%' || i + 1 == format.size()) {
      text += format[i];
    } else if (format[++i] == 'p') {
      bar = true;
    } else {
      text += FieldText(format[i], f, name);
    }
  }
  if (bar) {
    const bool known = Goal(f) != 0;
    const std::string percent = known ? " " + PercentText(f) : "";
    const std::size_t rest = before.size() + after.size() + percent.size();
    before += Bar(width > rest ? std::min<std::size_t>(width - rest, 200) : 0, Percent(f), known,
                  f.seconds) +
              percent;
  }
  std::string line = before + after;
  if (line.size() > width) {
    line.resize(width);
  }
  return line;
}

std::string NumericLine(const ProgressFigures& f, const std::string& format) {
  if (format.empty()) {
    return f.total != 0 ? std::to_string(Percent(f)) : std::to_string(f.written);
  }
  std::string line;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      line += format[i];
    } else {
      line += NumericField(format[++i], f, "");
    }
  }
  return line;
}

std::string SummaryLine(const SummaryFigures& f, const std::string& prefix, std::size_t width) {
  struct Part {
    int importance;  // the smaller, the longer it stays
    std::string text;
  };
  const std::uint64_t count = f.lineMode ? f.lines : f.written;
  const double average = f.seconds > 0 ? static_cast<double>(count) / f.seconds : 0;
  char seconds[32];
  (void)std::snprintf(seconds, sizeof seconds, "in %.2f s", f.seconds);
  // In their order on the line.
  std::vector<Part> parts{
      {0, std::to_string(count) + (f.lineMode ? count == 1 ? " line" : " lines" : " bytes")},
      {5, "(" +
              (f.lineMode ? std::to_string(f.written) + " bytes"
                          : FormatBytes(static_cast<double>(f.written))) +
              ")"},
      {1, seconds},
      {4, ", " + (f.lineMode ? FormatLines(average) : FormatBytes(average)) + "/s"},
      {6, ", peak fill " + std::to_string(f.peakFillPercent) + "%"},
      {f.dropped != 0 ? 3 : 7, ", " + std::to_string(f.dropped) + " bytes dropped"},
  };
  if (f.stoppedBy != nullptr) {
    parts.push_back({2, std::string(", stopped by ") + f.stoppedBy});
  }
  const auto join = [&](int upTo) {
    std::string line = prefix;
    for (const Part& part : parts) {
      if (part.importance <= upTo) {
        line += (part.text[0] == ',' || line.size() == prefix.size() ? "" : " ") + part.text;
      }
    }
    return line;
  };
  int upTo = 7;
  std::string line = join(upTo);
  while (width != 0 && line.size() > width && upTo > 3) {
    line = join(--upTo);
  }
  return line;
}

ProgressDisplay::ProgressDisplay(ProgressStyle style, bool terminal, std::FILE* out)
    : style_(std::move(style)), terminal_(terminal), out_(out) {
  if (style_.cursor && terminal_ && !style_.numeric) {
    lines_ = std::make_unique<SharedLines>();
    (void)std::fflush(out_);
    if (!lines_->Join(fileno(out_))) {
      lines_.reset();
    }
  }
  if (out_ == stderr) {
    RouteMessages(
        [](void* display, const std::string& line) {
          static_cast<ProgressDisplay*>(display)->Message(line);
        },
        this);
  }
}

ProgressDisplay::~ProgressDisplay() {
  if (out_ == stderr) {
    RouteMessages(nullptr, nullptr);
  }
}

double ProgressDisplay::CurrentRate(Clock::time_point now, std::uint64_t written) {
  history_.emplace_back(now, written);
  // Ten seconds kept, for the recent rate of the ETA.
  while (history_.size() > 2 && now - history_[1].first >= std::chrono::seconds(10)) {
    history_.pop_front();
  }
  // The newest count that is at least a second old, or the oldest.
  std::size_t from = 0;
  for (std::size_t i = history_.size(); i-- > 0;) {
    if (now - history_[i].first >= std::chrono::seconds(1)) {
      from = i;
      break;
    }
  }
  const double span = std::chrono::duration<double>(now - history_[from].first).count();
  return span > 0 ? static_cast<double>(written - history_[from].second) / span : 0;
}

std::string ProgressDisplay::Line(ProgressFigures figures) {
  if (figures.recentRate == 0 && history_.size() >= 2) {
    const auto& [then, count] = history_.front();
    const auto& [now, last] = history_.back();
    const double span = std::chrono::duration<double>(now - then).count();
    // Less than a couple of seconds is too jumpy for an ETA: the average stands in until then.
    if (span >= 2) {
      figures.recentRate = static_cast<double>(last - count) / span;
    }
  }
  if (figures.now == 0) {
    figures.now = std::time(nullptr);
  }
  if (style_.numeric) {
    return NumericLine(figures, style_.format);
  }
  // One column short of the width: a line that fills the last column leaves some terminals
  // waiting to wrap, and the next \r would go to the wrong line.
  const std::size_t width = width_ - 1;
  const std::string name = style_.name.empty() ? "" : style_.name + ": ";
  return style_.format.empty() ? ProgressLine(figures, name, width)
                               : FormatLine(style_.format, figures, style_.name, width);
}

void ProgressDisplay::Draw(ProgressFigures figures) {
  const std::string line = Line(std::move(figures));
  const std::lock_guard<std::mutex> lock(screen_);
  if (style_.numeric) {
    (void)std::fprintf(out_, "%s\n", line.c_str());
    (void)std::fflush(out_);
  } else {
    Show(line);
  }
}

void ProgressDisplay::Finish(const SummaryFigures& summary, const ProgressFigures& last) {
  if (style_.numeric) {
    Draw(last);
    return;
  }
  const std::string prefix =
      std::string("pelora-pipe: ") + (style_.name.empty() ? "" : style_.name + ": ");
  const std::lock_guard<std::mutex> lock(screen_);
  // Fitted only where it is drawn over the progress line; a log file gets every part.
  Show(SummaryLine(summary, prefix, terminal_ ? width_ - 1 : 0));
  if (lines_ == nullptr) {
    (void)std::fputc('\n', out_);
    (void)std::fflush(out_);
  }
  shown_ = 0;
}

void ProgressDisplay::Break() {
  const std::lock_guard<std::mutex> lock(screen_);
  if (shown_ != 0 && lines_ == nullptr) {
    (void)std::fputc('\n', out_);
    (void)std::fflush(out_);
  }
  shown_ = 0;
}

void ProgressDisplay::Message(const std::string& message) {
  const std::lock_guard<std::mutex> lock(screen_);
  if (lines_ != nullptr) {
    lines_->Print(message + "\n");
    return;
  }
  if (shown_ != 0) {
    (void)std::fputc('\n', out_);
    shown_ = 0;
  }
  (void)std::fprintf(out_, "%s\n", message.c_str());
  (void)std::fflush(out_);
}

void ProgressDisplay::Show(const std::string& line) {
  if (lines_ != nullptr) {
    lines_->Draw(line);
    shown_ = line.size();
    return;
  }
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
