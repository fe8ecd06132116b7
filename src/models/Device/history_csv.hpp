#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The history of several sensors as the CSV file the data page exports: the
// records of all of them in one list by instant, each row with its own
// offset and UTC, the limits applied to it and its values' state.
namespace velmora::models::Device {

/// What the header block of the file names besides the sensors.
struct HistoryCsvHead {
  int64_t company = 0;
  std::string_view time_start;  // as requested; a bound of one byte or less is none
  std::string_view time_end;
  std::string zone;     // the IANA name the wall times are read in
  std::string by_name;  // who exports
  std::string by_uuid;
  std::string at;  // when, ISO 8601 UTC
};

/// What the file holds.
struct HistoryCsvFacts {
  struct Pair {
    std::string sn;  // as the database holds it
    int64_t id = 0;
  };
  std::vector<Pair> sensors;  // the accepted pairs, in request order
  int64_t rows = 0;
};

/// The file's name: "velmora_", the pairs as SN-id joined by "_" (the first
/// eight and a count of the rest), the period's bounds without separators
/// ("all" without any) and ".csv"; only letters, digits, "-", "_" and "."
/// remain. The data page named its files so.
[[nodiscard]] std::string history_csv_file_name(const std::vector<HistoryCsvFacts::Pair>& sensors,
                                                std::string_view time_start,
                                                std::string_view time_end);

/// Receives the file piece by piece; returns its failure, which ends the file.
using CsvSink = std::function<std::error_code(std::string_view)>;

/// The column names after the header block.
[[nodiscard]] std::vector<std::string> history_csv_columns(std::string_view zone);

/// One cell as the data page writes text: a leading = + - @ tab or CR
/// guarded by an apostrophe, quoted when it holds a quote, comma or line end;
/// invalid UTF-8 bytes as U+FFFD.
void append_csv_text(std::string& out, std::string_view text);

/// Writes the file of the sensors named in `T_snid` (read as the history
/// reads it) that company `T_pid` owns to `sink`: a UTF-8 byte-order mark,
/// the header block, an empty line, the column names and the records of
/// every accepted pair, CRLF after each line. Records go oldest first by
/// instant, equal instants in request order; a wall time an hour repeats is
/// placed by storage order, as the summary places it. Each distinct sensor is
/// read once, into a temporary file of its lines. Returns too_many_sensors
/// (nothing written), the first outage, a temporary file's failure or the
/// sink's; rejected statements print their lines and read as no records.
[[nodiscard]] std::error_code write_history_csv(int64_t T_pid, std::string_view T_snid,
                                                const HistoryCsvHead& head, const CsvSink& sink,
                                                HistoryCsvFacts& facts);

}  // namespace velmora::models::Device
