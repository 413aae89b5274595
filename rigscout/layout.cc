/*
 * Converts the network layout between its record and YAML by way of libyaml, and keeps the YAML in
 * a file. Writing feeds a stream of events to an Emitter, which collects the text that then
 * replaces the file. Reading loads a whole document into a Parser and copies texts out of its node
 * tree, so the nodes are used only while the Parser lives. The write path hands its errors back to
 * the caller, while getConf reports them and still returns a record.
 */
#include "layout.h"

#include <sys/stat.h>
#include <yaml.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base64.h"
#include "discover.h"
#include "file_util.h"
#include "logger.h"
#include "utf8.h"
#include "yaml_types.h"

namespace rigscout {

using discovery::Error;
using discovery::Result;

// The largest layout a run can write: every byte the engine's budget lets
// it store escaped as "\xNN", plus an address line per host. Nothing
// larger is a layout.
static_assert(kMaxLayoutBytes >= 4 * (discovery::kDefaultMaxPayloadBytes +
                                      discovery::kDefaultMaxHosts * discovery::kAlwaysFitsPayloadBytes) +
                                     discovery::kDefaultMaxHosts * 256);

namespace {

// The long form of !!binary. libyaml shortens it when writing and expands it when reading, so one
// constant serves both directions.
constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";

// NEL, LS and PS break lines in YAML 1.1 but not in 1.2: only their escapes
// in double quotes read back the same under both.
bool hasUnicodeBreak(std::string_view s) {
  // The UTF-8 bytes of U+0085, U+2028 and U+2029. The caller has already found the text to be
  // valid UTF-8, so a match is a whole character and not the middle of others.
  for (std::string_view b : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    if (s.find(b) != std::string_view::npos) return true;
  return false;
}

// Owns a libyaml emitter that appends to out_. libyaml holds the address of out_, so a copy would
// write into the string of the first object and free the same emitter twice. The first failure is
// kept in ok_ and err_ and turns later steps into no-ops, which lets a caller emit everything and
// look at the result once, from flush.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&e_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&e_, &Emitter::sink, &out_);
    // Leaves letters beyond ASCII as they are; without it they would be written as escapes in
    // double quotes.
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);  // never fold a long text over lines
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&e_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Each step runs only while everything before it succeeded.
  template <typename Init>
  void emit(Init init) {
    if (!ok_) return;
    yaml_event_t ev;
    if (!init(&ev)) {
      ok_ = false;
      err_ = "yaml: cannot create an event";
      return;
    }
    if (!yaml_emitter_emit(&e_, &ev)) {  // takes the event in every case
      ok_ = false;
      err_ = std::string("yaml: ") + (e_.problem ? e_.problem : "emitter error");
    }
  }

  void text(const std::string& s) {
    auto* v = reinterpret_cast<const yaml_char_t*>(s.data());
    int n = static_cast<int>(s.size());
    // Comes first because libyaml refuses to make a scalar event from bytes that are not UTF-8.
    // The bytes "cam\x80" go out as !!binary Y2FtgA==.
    if (!validUtf8(s)) {
      std::string b64 = base64Encode(s);
      emit([&](yaml_event_t* ev) {
        // The two zeros say that the tag may not be left out in plain or quoted style. Without the
        // tag the reader would take the base64 for the text itself.
        return yaml_scalar_event_initialize(
            ev, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(kBinaryTag)),
            reinterpret_cast<yaml_char_t*>(b64.data()), static_cast<int>(b64.size()), 0, 0,
            YAML_PLAIN_SCALAR_STYLE);
      });
      return;
    }
    // libyaml downgrades a style the text cannot hold (plain -> single ->
    // double, literal -> double), so only the cases it cannot see are set.
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    // This test goes before the one for line feeds: a text holding both U+2029 and a line feed
    // needs the escapes and may not become a literal block. "12" and "yes" are quoted here too, or
    // they would read back as a number and a boolean.
    if (s.empty() || plainReadsAsNonString(s) || hasUnicodeBreak(s))
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    else if (s.find('\n') != std::string::npos)
      style = YAML_LITERAL_SCALAR_STYLE;
    emit([&](yaml_event_t* ev) {
      // No tag is given and both flags are 1, so none is written whichever style libyaml ends up
      // with.
      return yaml_scalar_event_initialize(ev, nullptr, nullptr, const_cast<yaml_char_t*>(v), n,
                                          1, 1, style);
    });
  }

  void key(std::string_view k) { text(std::string(k)); }

  bool flush() {
    if (ok_ && !yaml_emitter_flush(&e_)) {
      ok_ = false;
      err_ = "yaml: flush failed";
    }
    return ok_;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return err_; }
  std::string& out() { return out_; }

 private:
  // libyaml calls this with the &out_ given in the constructor; returning 1 means that the bytes
  // were taken.
  static int sink(void* data, unsigned char* buf, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buf), size);
    return 1;
  }

  yaml_emitter_t e_{};
  bool ok_ = false;
  std::string err_;
  std::string out_;
};

// --- reading ---

class Parser {
 public:
  // libyaml keeps a pointer to the text and does not copy it, so the text must stay in place until
  // load has returned.
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_)
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~Parser() {
    // A failed load frees its own document, so only one that was loaded is freed here.
    if (loaded_) yaml_document_delete(&doc_);
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The first document, or an error with the reader's text.
  Error load() {
    if (!ok_) return Error("yaml: cannot create a parser");
    if (!yaml_parser_load(&p_, &doc_)) {
      std::string msg = "yaml: ";
      if (p_.problem_mark.line || p_.problem_mark.column)
        msg += "line " + std::to_string(p_.problem_mark.line + 1) + ": ";
      if (p_.context) msg += std::string(p_.context) + " ";
      msg += p_.problem ? p_.problem : "unknown error";
      return Error(msg);
    }
    loaded_ = true;
    return {};
  }
  yaml_document_t& doc() { return doc_; }

 private:
  yaml_parser_t p_{};
  yaml_document_t doc_{};
  bool ok_ = false;
  bool loaded_ = false;
};

// For scalar nodes only, as it reads the scalar part of a union. The view points into the
// document, and its length comes from libyaml, so NUL bytes inside a text are kept.
std::string_view nodeText(const yaml_node_t* n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

bool isNull(const yaml_node_t* n) {
  // A quoted "null" or "~" is text, so only the plain style can mean no value.
  if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  auto t = nodeText(n);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

Error shapeError(const yaml_node_t* n, std::string_view what) {
  return Error("yaml: line " + std::to_string(n->start_mark.line + 1) + ": cannot read " +
               (n->type == YAML_SEQUENCE_NODE ? "a sequence"
                : n->type == YAML_MAPPING_NODE ? "a mapping"
                                               : "a scalar") +
               " as " + std::string(what));
}

Error readText(const yaml_node_t* n, std::string_view what, std::string& out) {
  // The tag first: the base64 of some bytes is "null" or "Null", which only
  // an untagged plain scalar would mean as no value.
  const bool binary = n->type == YAML_SCALAR_NODE && n->tag &&
                      std::string_view(reinterpret_cast<const char*>(n->tag)) == kBinaryTag;
  // Leaves out untouched, so a null gives an empty text in a fresh record.
  if (!binary && isNull(n)) return {};
  if (n->type != YAML_SCALAR_NODE) return shapeError(n, what);
  auto t = nodeText(n);
  if (binary) {
    // Decodes into a string of its own, so that out keeps its former text when the base64 is bad.
    std::string bytes;
    if (!base64Decode(t, bytes))
      return Error("yaml: line " + std::to_string(n->start_mark.line + 1) +
                   ": invalid base64 in !!binary");
    out = std::move(bytes);
    return {};
  }
  // Takes the scalar as spelled, whatever type YAML would give it: an unquoted 12 becomes the text
  // "12".
  out.assign(t);
  return {};
}

// Calls f for the pairs in document order and stops at the first error. Repeated keys are not
// refused: for a text the later value replaces the earlier one, while a second camera list adds to
// the first.
template <typename F>
Error forEachPair(yaml_document_t& doc, yaml_node_t* map, F f) {
  for (auto* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
    yaml_node_t* k = yaml_document_get_node(&doc, p->key);
    yaml_node_t* v = yaml_document_get_node(&doc, p->value);
    // A key that is itself a list or mapping matches no field and is passed over.
    if (!k || !v || k->type != YAML_SCALAR_NODE) continue;
    if (Error e = f(nodeText(k), v)) return e;
  }
  return {};
}

Error report(const char* what, Error err) {
  logger::Report(std::string(what) + " network config error: " + err.Text() + "\n");
  return err;
}

}  // namespace

// The events must nest properly, each start closed by its end in reverse order, or libyaml refuses
// the stream. The flag 1 on document start and end keeps the "---" and "..." markers out.
Result<std::string> encodeLayout(const Netconfig& nc) {
  Emitter em;
  em.emit([](yaml_event_t* ev) { return yaml_stream_start_event_initialize(ev, YAML_UTF8_ENCODING); });
  em.emit([](yaml_event_t* ev) { return yaml_document_start_event_initialize(ev, nullptr, nullptr, nullptr, 1); });
  em.emit([](yaml_event_t* ev) { return yaml_mapping_start_event_initialize(ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE); });
  for (const auto& field : kLayoutFields) {
    em.key(field.key);
    em.text(nc.*field.member);
  }
  em.key(kCameraListKey);
  // YAML has no block form for a list without items, so an empty one is written as [].
  yaml_sequence_style_t seq = nc.Camera.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
  em.emit([&](yaml_event_t* ev) { return yaml_sequence_start_event_initialize(ev, nullptr, nullptr, 1, seq); });
  for (const CameraNet& c : nc.Camera) {
    em.emit([](yaml_event_t* ev) { return yaml_mapping_start_event_initialize(ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE); });
    for (const auto& field : kCameraFields) {
      em.key(field.key);
      em.text(c.*field.member);
    }
    em.emit([](yaml_event_t* ev) { return yaml_mapping_end_event_initialize(ev); });
  }
  em.emit([](yaml_event_t* ev) { return yaml_sequence_end_event_initialize(ev); });
  em.emit([](yaml_event_t* ev) { return yaml_mapping_end_event_initialize(ev); });
  em.emit([](yaml_event_t* ev) { return yaml_document_end_event_initialize(ev, 1); });
  em.emit([](yaml_event_t* ev) { return yaml_stream_end_event_initialize(ev); });
  if (!em.flush()) return {{}, Error(em.error())};
  return {std::move(em.out()), {}};
}

Result<Netconfig> parseLayout(std::string_view text) {
  Result<Netconfig> out;
  Parser parser(text);
  if ((out.err = parser.load())) return out;
  yaml_document_t& doc = parser.doc();
  yaml_node_t* root = yaml_document_get_root_node(&doc);
  // Empty input has no root node; it counts as an empty layout and not as an error.
  if (!root || isNull(root)) return out;
  if (root->type != YAML_MAPPING_NODE) {
    out.err = shapeError(root, "the network layout");
    return out;
  }
  Netconfig& nc = out.value;
  out.err = forEachPair(doc, root, [&](std::string_view key, yaml_node_t* v) -> Error {
    for (const auto& field : kLayoutFields)
      if (key == field.key) return readText(v, field.key, nc.*field.member);
    if (key != kCameraListKey || isNull(v)) return {};
    if (v->type != YAML_SEQUENCE_NODE) return shapeError(v, kCameraListKey);
    for (auto* it = v->data.sequence.items.start; it < v->data.sequence.items.top; ++it) {
      yaml_node_t* item = yaml_document_get_node(&doc, *it);
      // Added before the item is looked at, so a null item still becomes a camera with empty
      // texts. The reference stays valid because the vector does not grow again until the next
      // round.
      CameraNet& cam = nc.Camera.emplace_back();
      if (!item || isNull(item)) continue;
      if (item->type != YAML_MAPPING_NODE) return shapeError(item, "a camera");
      Error e = forEachPair(doc, item, [&](std::string_view k, yaml_node_t* f) -> Error {
        for (const auto& field : kCameraFields)
          if (k == field.key) return readText(f, field.key, cam.*field.member);
        return {};
      });
      if (e) return e;
    }
    return {};
  });
  return out;
}

Error writeStruct2File(const Netconfig& nc, const std::string& path) {
  auto enc = encodeLayout(nc);
  if (enc.err) {
    logger::Printf("error: %v", enc.err.Text());
    return enc.err;
  }
  std::string data = std::move(enc.value);
  // The encoded text already ends in a line feed, so this one makes an empty last line.
  data += '\n';
  ReplaceError r = replaceFile(path, data);
  // The failed step opens the report, as in "rename network config error: ...".
  if (r) return report(r.step, std::move(r.err));
  return {};
}

namespace {
bool folderExists(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Gives "." for "net.yaml", "/" for "/net.yaml" and "a/b" for "a/b/net.yaml".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

Netconfig getConf(const std::string& path) {
  auto file = readRegularFile(path, kMaxLayoutBytes);
  // A node's first run has none: the first successful scan writes it. A
  // missing folder is no such news: the write will fail too.
  if (file.err && file.err.Errno() == ENOENT && folderExists(path))
    logger::Report("no layout yet at " + path + "\n");
  else if (file.err)
    logger::Report(file.err.Text() + "\n");
  auto parsed = parseLayout(file.value);
  // Reported, but what was read before the error is kept: "control: x" followed by "camera: 5"
  // still returns Control "x". A syntax error leaves the record empty, since the whole document is
  // loaded before any field is copied.
  if (parsed.err) logger::Report(parsed.err.Text() + "\n");
  return std::move(parsed.value);
}

}  // namespace rigscout
