#include "models/Device/history_csv.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <queue>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "json/writer.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_summary.hpp"
#include "models/Device/device_values.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/measurement_table.hpp"
#include "models/Device/reading_placer.hpp"
#include "models/Device/record_pipe.hpp"
#include "models/Device/sensor_list.hpp"
#include "models/gtime.hpp"
#include "models/zone.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// The instant of a record without a time: before every other.
constexpr int64_t kNoInstant = std::numeric_limits<int64_t>::min();
// Pieces handed to the sink, and read and written on the temporary files.
constexpr size_t kChunk = size_t{256} * 1024;

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// A number as the data page writes one (JavaScript's String): the shortest
// round-trip text, no sign on zero, nothing for a value that is no number.
void append_csv_number(std::string& out, float v) {
  if (v == 0) {
    out += '0';
    return;
  }
  if (std::isfinite(v)) (void)json::append_number(out, v);
}

void append_limit(std::string& out, float lower, float upper, bool upper_side) {
  // Both 0: no limit set was in force, an empty pair of cells.
  if (lower == 0 && upper == 0) return;
  append_csv_number(out, upper_side ? upper : lower);
}

void append_line(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    append_csv_text(out, cells[i]);
  }
  out += kLineEnd;
}

// One history record with what its row of the file needs.
struct CsvReading {
  int64_t at = 0;
  long offset = 0;
  int64_t T_id = 0;
  float T_t = 0;
  float T_rh = 0;
  std::string T_Site;
  std::string T_time;
  const DeviceSensorParameter_M* limits = nullptr;
  bool skipped = false;  // a wall time a spring-forward skips
};

// One row as fetched, before it is placed.
struct StoredRow {
  DeviceData_ row;  // its time unused: `time` is the stored value
  store::DateTime time;
  int64_t ID = 0;
};

// Receives the lines of one sensor in instant order.
using LineSink = std::function<std::error_code(int64_t at, std::string_view line)>;

// Lines of one sensor in a temporary file, each with its instant:
// [instant][length][line]. Read back by cursors of their own.
class LineSpool {
 public:
  std::error_code open() {
    errno = 0;
    file_.reset(std::tmpfile());
    return file_ ? std::error_code() : last_error();
  }

  std::error_code add(int64_t at, std::string_view line) {
    const auto len = static_cast<uint32_t>(line.size());
    char head[sizeof at + sizeof len];
    std::memcpy(head, &at, sizeof at);
    std::memcpy(head + sizeof at, &len, sizeof len);
    buffer_.append(head, sizeof head);
    buffer_.append(line);
    return buffer_.size() >= kChunk ? flush() : std::error_code();
  }

  std::error_code flush() {
    if (buffer_.empty()) return {};
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get()) != buffer_.size() ||
        std::fflush(file_.get()) != 0)
      return last_error();
    size_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
    return {};
  }

  [[nodiscard]] int fd() const { return ::fileno(file_.get()); }
  [[nodiscard]] int64_t size() const { return size_; }

 private:
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, CloseFile> file_;
  std::string buffer_;
  int64_t size_ = 0;
};

// Reads the bytes of a spool at increasing positions through a buffer.
class SpoolReader {
 public:
  explicit SpoolReader(const LineSpool& spool) : spool_(spool) {}

  // `n` bytes from position `pos` into `out` (replacing it).
  std::error_code read(int64_t pos, size_t n, std::string& out) {
    out.clear();
    while (n > 0) {
      if (pos < buffer_pos_ || pos >= buffer_pos_ + static_cast<int64_t>(buffer_.size())) {
        if (std::error_code err = fill(pos)) return err;
      }
      const auto skip = static_cast<size_t>(pos - buffer_pos_);
      const size_t take = std::min(n, buffer_.size() - skip);
      out.append(buffer_, skip, take);
      pos += static_cast<int64_t>(take);
      n -= take;
    }
    return {};
  }

 private:
  std::error_code fill(int64_t pos) {
    buffer_.resize(kChunk);
    for (;;) {
      errno = 0;
      const ssize_t got = ::pread(spool_.fd(), buffer_.data(), buffer_.size(), pos);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        buffer_.clear();
        return got < 0 ? last_error() : make_error_code(std::errc::io_error);
      }
      buffer_.resize(static_cast<size_t>(got));
      buffer_pos_ = pos;
      return {};
    }
  }

  const LineSpool& spool_;
  std::string buffer_;
  int64_t buffer_pos_ = 0;
};

// The lines of one mention of a sensor, in instant order.
class LineCursor {
 public:
  explicit LineCursor(const LineSpool& spool) : spool_(spool), reader_(spool) {}

  // The next line into `line` and its instant into `at`; false at the end.
  std::error_code next(bool& more) {
    more = false;
    if (pos_ >= spool_.size()) return {};
    const int64_t pos = pos_;
    uint32_t len = 0;
    if (std::error_code err = reader_.read(pos, sizeof at + sizeof len, head_)) return err;
    std::memcpy(&at, head_.data(), sizeof at);
    std::memcpy(&len, head_.data() + sizeof at, sizeof len);
    const int64_t body = pos + static_cast<int64_t>(sizeof at + sizeof len);
    if (std::error_code err = reader_.read(body, len, line)) return err;
    pos_ = body + len;
    more = true;
    return {};
  }

  int64_t at = 0;
  std::string line;

 private:
  const LineSpool& spool_;
  SpoolReader reader_;
  int64_t pos_ = 0;
  std::string head_;
};

void print_rejected(std::string_view sn, int64_t id, const std::error_code& err) {
  console::out("export rows of " + text::escape_controls(sn) + " " + std::to_string(id) +
               " rejected: " + text::escape_controls(err.message()));
}

// Caches the offset texts: a zone has few.
class OffsetTexts {
 public:
  const std::string& of(long offset) {
    if (!text_ || offset != offset_) {
      offset_ = offset;
      text_ = iso_offset_text(offset);
    }
    return *text_;
  }

 private:
  long offset_ = 0;
  std::optional<std::string> text_;
};

// Reads the records of one sensor oldest first, places them and hands their
// lines to `sink` in instant order.
std::error_code read_sensor_lines(const SensorSelection::Sensor& s, const TimeBounds& bounds,
                                  const LimitSetMap& maps, const LineSink& sink) {
  static const std::string kColumns = history_record_columns() + ", ID";
  static const std::vector<store::Column> kKinds = [] {
    std::vector<store::Column> k(kDeviceDataHistoryValues.kinds.begin(),
                                 kDeviceDataHistoryValues.kinds.end());
    k.push_back(store::Column::datetime);
    k.push_back(store::Column::integer);
    return k;
  }();
  // Oldest first and equal times by ID: storage order, which places the
  // readings of a repeated hour.
  const std::string sql = "SELECT " + kColumns + " FROM " + measurement_table(s.sn) +
                          bounds.where() + " ORDER BY t_time, ID";
  console::out(sql);

  std::error_code spool_err;
  std::string line;
  // A time a spring-forward skips reads under the offset before the change,
  // so it lies later than the readings just after the change: its line waits
  // for them. Such lines are in instant order among themselves.
  std::deque<std::pair<int64_t, std::string>> held;
  const auto pass = [&](int64_t at, std::string_view text) {
    while (!spool_err && !held.empty() && held.front().first <= at) {
      spool_err = sink(held.front().first, held.front().second);
      held.pop_front();
    }
    if (!spool_err) spool_err = sink(at, text);
  };
  OffsetTexts offsets;
  // Cells that repeat from row to row are made once: the serial's, and the
  // name and limits of the limit set in force; the site's while it stays.
  std::string serial_cell;
  append_csv_text(serial_cell, s.sn);
  const DeviceSensorParameter_M* cells_of = nullptr;
  std::string name_cell;
  std::string limit_cells;
  std::optional<std::string> site;
  std::string site_cell;
  const auto emit = [&](const CsvReading& r) {
    if (spool_err) return;
    const DeviceSensorParameter_M& l = *r.limits;
    if (cells_of != &l) {
      cells_of = &l;
      name_cell.clear();
      append_csv_text(name_cell, l.T_name);
      limit_cells.clear();
      for (const auto& [lower, upper, side] :
           {std::tuple{l.T_Tlower, l.T_Tupper, false}, std::tuple{l.T_Tlower, l.T_Tupper, true},
            std::tuple{l.T_RHlower, l.T_RHupper, false},
            std::tuple{l.T_RHlower, l.T_RHupper, true}}) {
        limit_cells += ',';
        append_limit(limit_cells, lower, upper, side);
      }
    }
    if (!site || *site != r.T_Site) {
      site = r.T_Site;
      site_cell.clear();
      append_csv_text(site_cell, r.T_Site);
    }
    line.clear();
    line += serial_cell;
    line += ',';
    char id[24];
    line.append(id, std::to_chars(id, id + sizeof id, r.T_id).ptr);
    line += ',';
    line += name_cell;
    line += ',';
    line += r.T_time;
    line += ',';
    append_csv_number(line, r.T_t);
    line += ',';
    append_csv_number(line, r.T_rh);
    line += ',';
    line += site_cell;
    line += limit_cells;
    line += ',';
    if (r.at != kNoInstant) {
      // The wall text is the stored one; only the offset is added.
      line.append(r.T_time, 0, 10);
      line += 'T';
      line.append(r.T_time, 11, std::string::npos);
      line += offsets.of(r.offset);
      line += ',';
      append_civil_text(line, r.at, 'T');
      line += 'Z';
    } else {
      line += ',';
    }
    line += ',';
    line += state_name(classify(r.T_t, l.T_Tlower, l.T_Tupper));
    line += ',';
    line += state_name(classify(r.T_rh, l.T_RHlower, l.T_RHupper));
    line += kLineEnd;
    if (r.skipped) {
      held.emplace_back(r.at, line);
      return;
    }
    pass(r.at, line);
  };

  BasicReadingPlacer<CsvReading> placer(emit);
  BasicReadingPlacer<CsvReading>::Row row;
  int64_t last_sp = 0;
  const DeviceSensorParameter_M* limits = nullptr;
  // The rows are fetched on a thread of their own while these are placed and written.
  const auto place = [&](const StoredRow& stored) {
    const DeviceData_& d = stored.row;
    if (limits == nullptr || d.T_sp != last_sp) {
      limits = &limits_of(maps, d.T_sp);
      last_sp = d.T_sp;
    }
    CsvReading& r = row.reading;
    r.T_id = d.T_id;
    r.T_t = d.T_t;
    r.T_rh = d.T_rh;
    r.T_Site.assign(d.T_Site);
    r.limits = limits;
    const store::DateTime& t = stored.time;
    assign_record_time(r.T_time, t);
    // Years before 1000 (the zero time among them) are no instant on the data page either.
    if (std::string_view(r.T_time).substr(0, 4) < "1000") {
      placer.flush();
      r.at = kNoInstant;
      r.offset = 0;
      r.skipped = false;
      emit(r);
      return;
    }
    row.wall = wall_seconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
    row.id = stored.ID;
    r.skipped = placer.clock().place(row.wall).kind == WallPlacement::Kind::skipped;
    placer.add(row);
  };
  const size_t n = kDeviceDataHistoryValues.fields.size();
  std::error_code err = stream_through<StoredRow>(
      [&](const std::function<void(const StoredRow&)>& push) {
        StoredRow stored;
        return query_measurements(sql, s.id, bounds, {}, kKinds, [&](const store::Row& q) {
          kDeviceDataHistoryValues.read(q, stored.row);
          stored.time = q.datetime(n);
          stored.ID = q.is_null(n + 1) ? 0 : q.integer(n + 1);
          push(stored);
        });
      },
      place);
  placer.flush();
  while (!spool_err && !held.empty()) {
    spool_err = sink(held.front().first, held.front().second);
    held.pop_front();
  }
  if (spool_err) return spool_err;
  return err;
}

// Hands text to the sink in large pieces.
class SinkBuffer {
 public:
  explicit SinkBuffer(const CsvSink& sink) : sink_(sink) { buffer_.reserve(kChunk + 4096); }
  std::string& text() { return buffer_; }
  std::error_code maybe_flush() { return buffer_.size() >= kChunk ? flush() : std::error_code(); }
  std::error_code flush() {
    if (buffer_.empty()) return {};
    std::error_code err = sink_(buffer_);
    buffer_.clear();
    return err;
  }

 private:
  const CsvSink& sink_;
  std::string buffer_;
};

void append_head(std::string& out, const HistoryCsvHead& head, const HistoryCsvFacts& facts) {
  out += "\xef\xbb\xbf";
  append_line(out, {"Measurement history", "velmora"});
  append_line(out, {"Company", std::to_string(head.company)});
  for (const HistoryCsvFacts::Pair& p : facts.sensors)
    append_line(out, {"Sensor", p.sn, std::to_string(p.id)});
  const TimeBounds bounds(head.time_start, head.time_end);
  append_line(out, {"From", bounds.start ? std::string(*bounds.start) : "the first record"});
  append_line(out, {"To", bounds.end ? std::string(*bounds.end) : "the last record"});
  append_line(out, {"Zone", head.zone});
  append_line(out, {"Exported by", head.by_name, head.by_uuid});
  append_line(out, {"Exported at", head.at});
  out += kLineEnd;
  append_line(out, history_csv_columns(head.zone));
}

}  // namespace

std::vector<std::string> history_csv_columns(std::string_view zone) {
  return {
      "Serial",           "Sensor",         "Name",           "Time (" + std::string(zone) + ")",
      "Temperature (°C)", "Humidity (%RH)", "Site",           "T lower (°C)",
      "T upper (°C)",     "RH lower (%RH)", "RH upper (%RH)", "Time (ISO 8601, own offset)",
      "Time (UTC)",       "T state",        "RH state"};
}

std::string history_csv_file_name(const std::vector<HistoryCsvFacts::Pair>& sensors,
                                  std::string_view time_start, std::string_view time_end) {
  std::string name = "velmora";
  for (size_t i = 0; i < sensors.size() && i < 8; ++i)
    name += "_" + sensors[i].sn + "-" + std::to_string(sensors[i].id);
  if (sensors.size() > 8) name += "_and" + std::to_string(sensors.size() - 8) + "more";
  const TimeBounds bounds(time_start, time_end);
  if (bounds.start || bounds.end) {
    name += '_';
    const auto compact = [&name](std::string_view t) {
      for (char c : t)
        if (c != '-' && c != ':') name += c == ' ' ? 'T' : c;
    };
    compact(bounds.start.value_or(""));
    name += '_';
    compact(bounds.end.value_or(""));
  } else {
    name += "_all";
  }
  name += ".csv";
  std::string kept;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) kept += c;
  }
  return kept;
}

void append_csv_text(std::string& out, std::string_view text) {
  const size_t start = out.size();
  if (!text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr) out += '\'';
  json::append_text(out, text);
  const std::string_view cell = std::string_view(out).substr(start);
  if (cell.find_first_of("\",\r\n") == std::string_view::npos) return;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  out.replace(start, std::string::npos, quoted);
}

std::error_code write_history_csv(int64_t T_pid, std::string_view T_snid,
                                  const HistoryCsvHead& head, const CsvSink& sink,
                                  HistoryCsvFacts& facts) {
  facts = HistoryCsvFacts{};
  SensorSelection selection;
  if (std::error_code err = select_sensors(T_pid, T_snid, selection)) return err;
  for (const SensorSelection::Entry& e : selection.entries) {
    const SensorSelection::Sensor& s = selection.sensors[e.sensor];
    facts.sensors.push_back({s.sn, s.id});
  }
  console::out("export of " + std::to_string(selection.entries.size()) + " sensors as CSV");

  const TimeBounds bounds(head.time_start, head.time_end);
  SinkBuffer out(sink);
  append_head(out.text(), head, facts);
  // Reads one sensor; a rejected statement (no table) reads as no records,
  // its lines dropped by `reset`.
  const auto read_sensor = [&](const SensorSelection::Sensor& s, const LineSink& lines,
                               const std::function<std::error_code()>& reset) -> std::error_code {
    LimitSetMap maps;
    if (std::error_code err = limit_sets_or_none(s.sn, s.id, maps)) return err;
    std::error_code err = read_sensor_lines(s, bounds, maps, lines);
    if (!err || error::is_outage(err) || err.category() == std::generic_category()) return err;
    print_rejected(s.sn, s.id, err);
    return reset();
  };

  // One mention: its lines are the file's rows as they come.
  if (selection.entries.size() == 1) {
    const SensorSelection::Sensor& s = selection.sensors[selection.entries.front().sensor];
    const size_t rows_start = out.text().size();
    bool flushed = false;
    std::error_code err = read_sensor(
        s,
        [&](int64_t, std::string_view line) {
          out.text() += line;
          ++facts.rows;
          if (out.text().size() < kChunk) return std::error_code();
          flushed = true;
          return out.flush();
        },
        [&]() -> std::error_code {
          // Rows already handed on cannot be taken back.
          if (flushed) return make_error_code(std::errc::io_error);
          out.text().resize(rows_start);
          facts.rows = 0;
          return {};
        });
    if (err) return err;
    return out.flush();
  }

  // Several: each distinct sensor into a file of its lines, then merged.
  std::vector<LineSpool> spools(selection.sensors.size());
  for (size_t i = 0; i < selection.sensors.size(); ++i) {
    if (std::error_code err = spools[i].open()) return err;
    LineSpool& spool = spools[i];
    std::error_code err = read_sensor(
        selection.sensors[i],
        [&](int64_t at, std::string_view line) { return spool.add(at, line); },
        [&] { return spool.open(); });
    if (!err) err = spool.flush();
    if (err) return err;
  }
  // Every mention of a sensor, merged by instant; equal instants in request order.
  std::vector<LineCursor> cursors;
  cursors.reserve(selection.entries.size());
  for (const SensorSelection::Entry& e : selection.entries) cursors.emplace_back(spools[e.sensor]);
  using Head = std::pair<int64_t, size_t>;  // instant, mention
  std::priority_queue<Head, std::vector<Head>, std::greater<>> next;
  for (size_t i = 0; i < cursors.size(); ++i) {
    bool more = false;
    if (std::error_code err = cursors[i].next(more)) return err;
    if (more) next.emplace(cursors[i].at, i);
  }
  while (!next.empty()) {
    const size_t i = next.top().second;
    next.pop();
    LineCursor& c = cursors[i];
    out.text() += c.line;
    ++facts.rows;
    if (std::error_code err = out.maybe_flush()) return err;
    bool more = false;
    if (std::error_code err = c.next(more)) return err;
    if (more) next.emplace(c.at, i);
  }
  return out.flush();
}

}  // namespace velmora::models::Device
