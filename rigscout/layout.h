// The network layout: its records, its YAML form, and the layout file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace rigscout {

struct CameraNet {
  std::string Name;  // "name": the camera's whole identity text, any bytes
  std::string IP;    // "ip"

  bool operator==(const CameraNet&) const = default;
};

struct Netconfig {
  std::string Control;            // "control"
  std::vector<CameraNet> Camera;  // "camera"

  // Every field: a round trip that drops a key the writer emits fails.
  bool operator==(const Netconfig&) const = default;
};

// The layout's keys, one row per text field. The writer, the reader, the
// tests' records and the fuzz filler all walk these tables, so a new field
// is its member and one row here. The writer emits the rows in this order,
// the camera list last.
template <typename Record>
struct LayoutText {
  std::string_view key;
  std::string Record::*member;
};
inline constexpr LayoutText<Netconfig> kLayoutFields[] = {
    {"control", &Netconfig::Control},
};
inline constexpr std::string_view kCameraListKey = "camera";  // Netconfig::Camera
inline constexpr LayoutText<CameraNet> kCameraFields[] = {
    {"name", &CameraNet::Name},
    {"ip", &CameraNet::IP},
};

// The YAML text of the layout: "control: ..." then "camera:" with an
// indentless list (or "camera: []"), no document markers. Every text reads
// back unchanged through a YAML 1.1 or 1.2 reader; bytes that are no UTF-8
// go out as !!binary.
discovery::Result<std::string> encodeLayout(const Netconfig& nc);

// Parses one YAML document into a fresh record; keys matched exactly,
// others ignored; empty input is an empty record. On error the record holds
// what was read before it.
discovery::Result<Netconfig> parseLayout(std::string_view text);

// Replaces the file at path with the layout (and one more line feed) so that
// a reader sees the old file or the new one, never a part: a temporary file
// in the same directory, synced, renamed over path, mode 0644 less umask.
// Every failure is reported on standard output and returned.
discovery::Error writeStruct2File(const Netconfig& nc, const std::string& path);

// Beyond any layout a run writes; a bigger file at the path is refused unread.
inline constexpr size_t kMaxLayoutBytes = size_t{16} << 20;

// Reads the layout file at path; a missing, unreadable or malformed file, or
// one that is no regular file or is over kMaxLayoutBytes, is reported on
// standard output and gives an empty or partly filled record. Never blocks.
Netconfig getConf(const std::string& path);

}  // namespace rigscout
