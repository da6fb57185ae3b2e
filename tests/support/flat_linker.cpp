/*
 * Links OMF objects and libraries in memory into an i386 ELF executable with one or two load
 * segments. Linker::run takes the modules through fixed phases: read and pull in library members,
 * combine and place segments, give symbols addresses, patch the data, then write the image. Each
 * phase relies on tables filled by the ones before it, and the first failure stops the run with
 * its message. OMF indexes count from 1, so lookups into the per-module vectors subtract 1. A
 * Linker gathers state as it goes and serves a single run.
 */
#include "support/flat_linker.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "support/omf_reader.h"

namespace tarvok::test {

namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kElfHeaderSize = 52;
constexpr std::uint32_t kProgramHeaderSize = 32;
// 256 MiB. Sizes are summed in 64 bits and checked against this, so offsets within a combined
// segment fit the 32-bit fields that hold them.
constexpr std::uint64_t kMaxSegmentSize = std::uint64_t{1} << 28;
constexpr std::uint64_t kAddressLimit = 0xC0000000;  // start of the kernel's half on i386
// Bounds the walk along weak fallbacks, which could otherwise go round for ever when two externals
// name each other.
constexpr int kMaxWeakDepth = 8;

// Placement ranks: code, read-only data, data and other classes, uninitialised.
enum Rank { kCode = 0, kConst = 1, kData = 2, kUninitialised = 3 };

// A combined segment, built from the contributions of one or more SEGDEFs. Its size grows during
// assign_segments; address and bytes are set only in place_segments, once the size is final.
struct Segment {
  std::string name, class_name;
  Rank rank = kData;
  std::size_t class_order = 0, order = 0;
  std::uint32_t alignment = 1;
  std::uint64_t size = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;  // not kept for uninitialised segments
};

// An object or library member with its link state. The segment and contribution vectors stay empty
// until assign_segments adds one entry per SEGDEF, in order, dropped ones included, so that a
// SEGDEF index minus 1 finds its entry in both.
struct Module {
  std::string origin;
  OmfModule omf;
  std::vector<int> segment;                  // per SEGDEF: index into segments, -1 dropped
  std::vector<std::uint32_t> contribution;   // per SEGDEF: offset within that segment
  // Holds the 1-based indexes as the records give them, unlike weak_default, which is addressed by
  // index minus 1 but stores a 1-based fallback.
  std::set<unsigned> weak;                   // external indexes named weak by WKEXT
  std::vector<std::optional<std::uint32_t>> weak_default;  // per external
};

// A resolved name: its address and the frame base that F2/F5 take from it.
struct Definition {
  std::uint32_t address = 0;
  std::uint32_t frame = 0;
};

// Rounds up to a multiple of a, which must not be zero: round_up(5, 4) is (5 + 3) / 4 * 4 = 8, and
// 8 stays 8.
std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Debug segments take no room in the image. assign_segments marks them with -1, and later phases
// test for that before using the index.
bool is_debug_segment(const OmfSegdef &s) {
  return s.class_name == "DEBSYM" || s.class_name == "DEBTYP" || s.name == "$$SYMBOLS" || s.name == "$$TYPES";
}

// The rank decides the order in memory and which load segment the contents go to. Class names are
// compared exactly, and a class not listed here counts as writable data. Combination 5 is a stack
// segment and is uninitialised whatever its class.
Rank rank_of(const OmfSegdef &s) {
  if (s.class_name == "CODE") return kCode;
  if (s.class_name == "CONST") return kConst;
  if (s.class_name == "BSS" || s.class_name == "STACK" || s.combination() == 5) return kUninitialised;
  return kData;
}

// Reads n bytes, at most 4, as a little-endian number: the bytes 34 12 give 0x1234. The caller
// must keep pos + n within the buffer.
std::uint32_t get(const std::vector<std::uint8_t> &b, std::size_t pos, unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{b[pos + i]} << (8 * i);
  return v;
}

void put(std::vector<std::uint8_t> &b, std::size_t pos, unsigned n, std::uint32_t v) {
  for (unsigned i = 0; i < n; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

class Linker {
 public:
  explicit Linker(const LinkOptions &options) : options_(options) {}
  LinkResult run(const std::vector<LinkInput> &inputs);

 private:
  // Keeps only the first message, which is nearest to the cause, and returns false so that callers
  // can write return fail(...).
  bool fail(const std::string &message) {
    if (error_.empty()) error_ = message;
    return false;
  }

  bool read_inputs(const std::vector<LinkInput> &inputs);
  void add_module(const std::string &origin, const OmfModule &omf);
  bool resolvable_by_name(const std::string &name) const;
  std::vector<std::string> undefined_names() const;
  bool search_libraries();
  bool check_duplicates();
  bool assign_segments();
  void allocate_communals();
  bool place_segments();
  void compute_groups();
  void define_symbols();
  bool resolve_externals();
  std::optional<Definition> resolve(const Module &m, unsigned index, int depth) const;
  std::optional<Definition> by_name(const std::string &name) const;
  bool apply_data();
  bool apply_fixup(Module &m, Segment &seg, std::uint32_t contribution, const OmfFixup &f);
  bool target_address(const Module &m, const OmfReference &ref, std::uint32_t &address);
  bool frame_base(const Module &m, const OmfReference &ref, std::uint32_t location_segment, std::uint32_t &base);
  bool segment_of(const Module &m, unsigned segdef, const Segment *&seg, std::uint32_t &contribution);
  bool find_entry();
  void write_image();

  LinkOptions options_;
  std::string error_;
  std::vector<OmfLibrary> libraries_;
  // Runs parallel to libraries_, so one index gives both the library and the name to report.
  std::vector<std::string> library_names_;
  std::vector<Module> modules_;
  // Names are collected as modules are added, long before any address is known, so the library
  // search can tell what is still missing. The addresses go into publics_ and communals_ later.
  std::set<std::string> public_names_, communal_names_;
  std::vector<std::string> public_order_;  // every public name in link order
  std::vector<Segment> segments_;
  std::vector<std::size_t> placement_;  // segment indexes in address order
  std::map<std::string, std::uint32_t> communal_offsets_;
  int communal_segment_ = -1;
  std::map<std::string, std::uint32_t> group_bases_;
  // Filled by define_symbols after placement; by_name finds nothing here before that.
  std::map<std::string, Definition> publics_, communals_;
  std::vector<std::vector<std::optional<Definition>>> externals_;  // per module, per external
  // Addresses, not file offsets. From data_start_ to data_file_end_ the contents are stored in the
  // file; from there to data_mem_end_ is uninitialised memory that the loader fills with zeros.
  std::uint32_t text_end_ = 0, data_start_ = 0, data_file_end_ = 0, data_mem_end_ = 0;
  LinkResult result_;
};

// The order is fixed by what each phase needs. Communals join the segments before placement
// because placement gives them their address, groups need the placed addresses, and symbols take
// their frames from the groups.
LinkResult Linker::run(const std::vector<LinkInput> &inputs) {
  bool ok = read_inputs(inputs) && search_libraries() && check_duplicates() && assign_segments();
  if (ok) {
    allocate_communals();
    ok = place_segments();
  }
  if (ok) {
    compute_groups();
    define_symbols();
    ok = resolve_externals() && apply_data() && find_entry();
  }
  if (ok) write_image();
  result_.ok = ok;
  result_.error = error_;
  if (!ok) result_.image.clear();
  return result_;
}

bool Linker::read_inputs(const std::vector<LinkInput> &inputs) {
  for (const LinkInput &in : inputs) {
    // The first byte tells a library from an object. An object's modules are all linked, while a
    // library is only stored here, and its modules join when search_libraries finds a name that
    // needs them.
    if (!in.bytes.empty() && in.bytes[0] == omf::LIBHDR) {
      OmfLibrary lib = read_library(in.bytes);
      if (!lib.problems.empty()) return fail("malformed library `" + in.name + "': " + lib.problems.front());
      libraries_.push_back(std::move(lib));
      library_names_.push_back(in.name);
      continue;
    }
    OmfFile file = read_object(in.bytes);
    if (!file.problems.empty()) return fail("malformed object `" + in.name + "': " + file.problems.front());
    for (const OmfModule &m : file.modules) add_module(in.name, m);
  }
  return true;
}

void Linker::add_module(const std::string &origin, const OmfModule &omf) {
  Module m;
  m.origin = origin;
  m.omf = omf;
  // One slot for each external, empty unless a WKEXT record names a fallback for it.
  m.weak_default.resize(omf.externs.size());
  for (const OmfWeakExtern &w : omf.weak_externs) {
    m.weak.insert(w.weak);
    m.weak_default[w.weak - 1] = w.fallback;
  }
  for (const OmfPublic &p : omf.publics) {
    public_names_.insert(p.name);
    public_order_.push_back(p.name);
  }
  for (const OmfComdef &c : omf.comdefs) communal_names_.insert(c.name);
  result_.modules.push_back(omf.name);
  modules_.push_back(std::move(m));
}

// Whether a name resolves without a library: see the order in the header.
bool Linker::resolvable_by_name(const std::string &name) const {
  if (public_names_.count(name) || name == "WEAK$ZERO" || communal_names_.count(name)) return true;
  std::string weak = name + "$w$";
  return std::any_of(public_order_.begin(), public_order_.end(),
                     [&](const std::string &p) { return starts_with(p, weak); });
}

// Names of plain (not weak, not communal) externals that nothing defines yet,
// in the order of their first reference.
std::vector<std::string> Linker::undefined_names() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Module &m : modules_) {
    for (std::size_t i = 0; i < m.omf.externs.size(); ++i) {
      const OmfExtern &e = m.omf.externs[i];
      // Weak externals are left out, so they do not pull in a library module by themselves; they
      // use a definition only if something else brings it in.
      if (e.communal || m.weak.count(static_cast<unsigned>(i + 1)) || resolvable_by_name(e.name)) continue;
      if (seen.insert(e.name).second) out.push_back(e.name);
    }
  }
  return out;
}

// Each new module can bring new undefined names, so the list is rebuilt after every round that
// added one. The outer loop goes over all libraries again because a later library may need a
// member of an earlier one. It ends because a round counts as progress only when it adds a page
// not loaded before.
bool Linker::search_libraries() {
  std::set<std::pair<std::size_t, std::uint16_t>> loaded;
  bool progress = true;
  while (progress) {
    progress = false;
    for (std::size_t l = 0; l < libraries_.size(); ++l) {
      // Stay with one library while it keeps supplying modules.
      bool pulled = true;
      while (pulled) {
        pulled = false;
        for (const std::string &name : undefined_names()) {
          std::optional<std::uint16_t> page = lib_lookup(libraries_[l], name);
          // A module that defines several missing names is found once for each of them; recording
          // the library and page adds it only once, where a second copy would be a duplicate
          // public.
          if (!page || !loaded.insert({l, *page}).second) continue;
          const OmfModule *module = libraries_[l].module_at_page(*page);
          if (!module) {
            return fail("library `" + library_names_[l] + "' names page " + std::to_string(*page) + " for `" + name +
                        "', where no module starts");
          }
          add_module(library_names_[l] + "(" + module->name + ")", *module);
          pulled = progress = true;
        }
      }
    }
  }
  return true;
}

// Runs after the library search so that pulled-in modules are checked too. The map keeps the first
// owner, which lets the message name both places.
bool Linker::check_duplicates() {
  std::map<std::string, std::string> owner;
  for (const Module &m : modules_) {
    for (const OmfPublic &p : m.omf.publics) {
      auto [it, inserted] = owner.emplace(p.name, m.origin);
      if (!inserted) return fail("duplicate public `" + p.name + "' in " + it->second + " and " + m.origin);
    }
  }
  return true;
}

// Gives every SEGDEF its combined segment and its offset within it.
bool Linker::assign_segments() {
  std::map<std::pair<std::string, std::string>, std::size_t> by_key;
  std::map<std::string, std::size_t> class_order;
  for (Module &m : modules_) {
    for (const OmfSegdef &s : m.omf.segdefs) {
      if (is_debug_segment(s)) {
        m.segment.push_back(-1);
        m.contribution.push_back(0);
        continue;
      }
      std::uint32_t align = segment_alignment(s.alignment_field());
      if (align == 0) return fail(m.origin + ": segment `" + s.name + "' has an unsupported alignment");
      if (s.length > kMaxSegmentSize) return fail(m.origin + ": segment `" + s.name + "' is too large");
      std::size_t index = segments_.size();
      // Name and class together form the key, so segments of the same name but different classes
      // stay apart.
      auto key = std::make_pair(s.name, s.class_name);
      // Private segments (combination 0) are never combined.
      if (s.combination() != 0 && by_key.count(key)) {
        index = by_key[key];
      } else {
        // The first contribution fixes the rank and the order of the segment; later ones can only
        // raise its alignment and size. A class is numbered when it first appears, which later
        // keeps segments of one class together within a rank.
        Segment seg;
        seg.name = s.name;
        seg.class_name = s.class_name;
        seg.rank = rank_of(s);
        seg.class_order = class_order.emplace(s.class_name, class_order.size()).first->second;
        seg.order = segments_.size();
        segments_.push_back(seg);
        if (s.combination() != 0) by_key[key] = index;
      }
      Segment &seg = segments_[index];
      // The whole segment takes the strictest alignment of its parts, so that an offset rounded
      // here is still aligned once the segment has an address.
      seg.alignment = std::max(seg.alignment, align);
      // With 10 bytes already there, a 6-byte part aligned to 4 goes at offset 12 and the size
      // becomes 18. A common part starts at 0 over the others, and the size is that of the
      // longest.
      std::uint64_t offset = s.combination() == 6 ? 0 : round_up(seg.size, align);  // 6: common, overlaid
      seg.size = std::max(seg.size, offset + s.length);
      if (seg.size > kMaxSegmentSize) return fail("segment `" + s.name + "' is too large");
      m.segment.push_back(static_cast<int>(index));
      m.contribution.push_back(static_cast<std::uint32_t>(offset));
    }
  }
  return true;
}

// Communals that no public defines get the largest size any module asks for.
void Linker::allocate_communals() {
  std::vector<std::string> order;
  std::map<std::string, std::uint64_t> sizes;
  for (const Module &m : modules_) {
    for (const OmfComdef &c : m.omf.comdefs) {
      if (public_names_.count(c.name)) continue;
      if (!sizes.count(c.name)) order.push_back(c.name);
      sizes[c.name] = std::max(sizes[c.name], c.length);
    }
  }
  if (order.empty()) return;
  Segment seg;
  seg.name = "c_common";
  seg.class_name = "BSS";
  seg.rank = kUninitialised;
  // There are never more classes than segments, so this number is above every class number in use
  // and places the communals after the other uninitialised segments.
  seg.class_order = segments_.size();
  seg.order = segments_.size();
  seg.alignment = 4;
  for (const std::string &name : order) {
    seg.size = round_up(seg.size, 4);
    communal_offsets_[name] = static_cast<std::uint32_t>(seg.size);
    // Only each communal is capped here, not their sum; place_segments rejects a total that does
    // not fit below the address limit.
    seg.size += std::min(sizes[name], kMaxSegmentSize);
  }
  communal_segment_ = static_cast<int>(segments_.size());
  segments_.push_back(seg);
}

// Sorts indexes and leaves segments_ itself in place, because the modules hold indexes into it.
// Uninitialised segments come last, so their memory can follow the stored data without taking
// space in the file.
bool Linker::place_segments() {
  for (std::size_t i = 0; i < segments_.size(); ++i) placement_.push_back(i);
  std::stable_sort(placement_.begin(), placement_.end(), [&](std::size_t a, std::size_t b) {
    const Segment &x = segments_[a], &y = segments_[b];
    return std::tie(x.rank, x.class_order, x.order) < std::tie(y.rank, y.class_order, y.order);
  });
  // The first load segment also holds the ELF header and room for two program headers: 52 + 2 * 32
  // = 116 bytes. With a base of 0x08048000 the first segment can start at 0x08048074.
  std::uint64_t addr = options_.base_address + kElfHeaderSize + 2 * kProgramHeaderSize;
  bool data_started = false;
  std::uint64_t file_end = 0;
  for (std::size_t i : placement_) {
    Segment &seg = segments_[i];
    if (seg.rank >= kData && !data_started) {
      // Writable segments start a second page-aligned load segment.
      text_end_ = static_cast<std::uint32_t>(addr);
      addr = round_up(addr, kPage);
      data_start_ = static_cast<std::uint32_t>(addr);
      file_end = addr;
      data_started = true;
    }
    addr = round_up(addr, seg.alignment);
    seg.address = static_cast<std::uint32_t>(addr);
    addr += seg.size;
    if (addr >= kAddressLimit) return fail("the program does not fit below " + std::to_string(kAddressLimit));
    if (seg.rank != kUninitialised) seg.bytes.assign(seg.size, 0);
    // Uninitialised segments move addr on but not file_end, and the distance between the two is
    // what the loader has to zero.
    if (seg.rank == kData) file_end = addr;
  }
  if (!data_started) {
    text_end_ = static_cast<std::uint32_t>(addr);
    // With no writable segment the data range is empty, which makes write_image leave out the
    // second program header.
    data_start_ = data_file_end_ = data_mem_end_ = text_end_;
  } else {
    data_file_end_ = static_cast<std::uint32_t>(file_end);
    data_mem_end_ = static_cast<std::uint32_t>(addr);
  }
  for (std::size_t i : placement_) {
    const Segment &s = segments_[i];
    result_.segments.push_back(
        {s.name, s.class_name, s.address, static_cast<std::uint32_t>(s.size), s.rank == kUninitialised});
  }
  return true;
}

// A group's base is its lowest member; FLAT is the whole address space.
void Linker::compute_groups() {
  for (const Module &m : modules_) {
    for (const OmfGrpdef &g : m.omf.grpdefs) {
      // Groups are shared by name across modules, so the lowest member may come from any of them.
      // The start value is the largest address, which marks a group that has only dropped segments
      // or none; it gets base 0 below.
      std::uint32_t &base = group_bases_.emplace(g.name, 0xFFFFFFFF).first->second;
      for (unsigned s : g.segments) {
        int index = m.segment[s - 1];
        if (index >= 0) base = std::min(base, segments_[index].address);
      }
    }
  }
  for (auto &[name, base] : group_bases_) {
    if (base == 0xFFFFFFFF || name == "FLAT") base = 0;
  }
}

void Linker::define_symbols() {
  for (const Module &m : modules_) {
    for (const OmfPublic &p : m.omf.publics) {
      Definition d;
      // A public without a segment is absolute, and its frame counts 16-byte paragraphs: frame
      // 0x40 with offset 0x10 gives 0x400 + 0x10 = 0x410.
      if (p.segment == 0) {
        d.address = d.frame = std::uint32_t{p.frame} * 16;
        d.address += p.offset;
      } else {
        int index = m.segment[p.segment - 1];
        if (index < 0) continue;  // in a dropped debug segment
        d.frame = segments_[index].address;
        // The frame is the start of the combined segment, while the address also adds where this
        // module's part begins within it.
        d.address = d.frame + m.contribution[p.segment - 1] + p.offset;
      }
      if (p.group != 0) d.frame = group_bases_[m.omf.grpdefs[p.group - 1].name];
      publics_[p.name] = d;
      result_.symbols[p.name] = d.address;
    }
  }
  for (const auto &[name, offset] : communal_offsets_) {
    // Communals get frame 0, so a segment-relative fixup that takes its frame from one yields the
    // plain address.
    Definition d{segments_[communal_segment_].address + offset, 0};
    communals_[name] = d;
    result_.symbols[name] = d.address;
  }
}

// A public wins over a communal of the same name, and a name$w$ public is tried last. For foo, the
// first public in link order that begins with foo$w$ is taken, so the order of the inputs can
// decide.
std::optional<Definition> Linker::by_name(const std::string &name) const {
  if (auto it = publics_.find(name); it != publics_.end()) return it->second;
  if (name == "WEAK$ZERO") return Definition{};
  if (auto it = communals_.find(name); it != communals_.end()) return it->second;
  std::string weak = name + "$w$";
  for (const std::string &p : public_order_) {
    if (starts_with(p, weak)) {
      if (auto it = publics_.find(p); it != publics_.end()) return it->second;
    }
  }
  return std::nullopt;
}

// Tries the external's own name first and only then its fallback, which is another external of the
// same module and may be weak in turn. An empty result means that neither the name nor the chain
// led to a definition.
std::optional<Definition> Linker::resolve(const Module &m, unsigned index, int depth) const {
  if (std::optional<Definition> d = by_name(m.omf.externs[index - 1].name)) return d;
  const std::optional<std::uint32_t> &fallback = m.weak_default[index - 1];
  if (fallback && depth < kMaxWeakDepth) return resolve(m, *fallback, depth + 1);
  return std::nullopt;
}

bool Linker::resolve_externals() {
  std::vector<std::string> undefined;
  for (const Module &m : modules_) {
    std::vector<std::optional<Definition>> defs;
    for (unsigned i = 1; i <= m.omf.externs.size(); ++i) {
      defs.push_back(resolve(m, i, 0));
      const std::string &name = m.omf.externs[i - 1].name;
      // An unresolved weak external is no error here; its slot stays empty, and the link fails
      // only if a fixup uses it. Other names are listed once each, so that one message reports
      // them all.
      if (!defs.back() && !m.weak.count(i) && std::find(undefined.begin(), undefined.end(), name) == undefined.end()) {
        undefined.push_back(name);
      }
    }
    externals_.push_back(std::move(defs));
  }
  if (undefined.empty()) return true;
  std::string list;
  for (const std::string &n : undefined) list += (list.empty() ? "" : ", ") + n;
  return fail("undefined symbols: " + list);
}

// Gives the segment and this module's offset in it separately, because a target needs their sum
// but a frame needs the segment's start alone.
bool Linker::segment_of(const Module &m, unsigned segdef, const Segment *&seg, std::uint32_t &contribution) {
  int index = m.segment[segdef - 1];
  if (index < 0) return fail(m.origin + ": fixup refers to debug segment `" + m.omf.segdefs[segdef - 1].name + "'");
  seg = &segments_[index];
  contribution = m.contribution[segdef - 1];
  return true;
}

bool Linker::target_address(const Module &m, const OmfReference &ref, std::uint32_t &address) {
  // Bit 2 of the method marks the forms without a displacement; the low two bits choose the kind
  // of target. T6 is therefore an external like T2, with 0 added.
  std::uint32_t disp = (ref.target_method & 4) ? 0 : ref.displacement;
  const Segment *seg = nullptr;
  std::uint32_t contribution = 0;
  switch (ref.target_method & 3) {
    case 0:
      if (!segment_of(m, ref.target_datum, seg, contribution)) return false;
      address = seg->address + contribution + disp;
      return true;
    case 1:
      address = group_bases_[m.omf.grpdefs[ref.target_datum - 1].name] + disp;
      return true;
    case 2: {
      // The module's position in modules_ is its index in externals_, so m has to be an element of
      // that vector and not a copy.
      const std::optional<Definition> &d = externals_[&m - modules_.data()][ref.target_datum - 1];
      if (!d) return fail(m.origin + ": fixup to unresolved weak external `" + m.omf.externs[ref.target_datum - 1].name + "'");
      address = d->address + disp;
      return true;
    }
    default:
      return fail(m.origin + ": target method T" + std::to_string(ref.target_method) + " is not supported");
  }
}

bool Linker::frame_base(const Module &m, const OmfReference &ref, std::uint32_t location_segment, std::uint32_t &base) {
  std::uint8_t method = ref.frame_method;
  std::uint32_t datum = ref.frame_datum;
  // F5 is turned into the matching frame method, so that a target in a segment, a group or an
  // external uses the cases below. The messages still give the method from the record.
  if (method == 5) {  // the frame of the target
    method = ref.target_method & 3;
    datum = ref.target_datum;
  }
  const Segment *seg = nullptr;
  std::uint32_t contribution = 0;
  switch (method) {
    case 0:
      if (!segment_of(m, datum, seg, contribution)) return false;
      base = seg->address;
      return true;
    case 1:
      base = group_bases_[m.omf.grpdefs[datum - 1].name];
      return true;
    case 2: {
      const std::optional<Definition> &d = externals_[&m - modules_.data()][datum - 1];
      if (!d) return fail(m.origin + ": frame of unresolved weak external `" + m.omf.externs[datum - 1].name + "'");
      base = d->frame;
      return true;
    }
    case 4:
      base = location_segment;
      return true;
    default:
      return fail(m.origin + ": frame method F" + std::to_string(ref.frame_method) + " is not supported");
  }
}

bool Linker::apply_fixup(Module &m, Segment &seg, std::uint32_t contribution, const OmfFixup &f) {
  std::uint32_t target = 0, frame = 0;
  if (!target_address(m, f, target) || !frame_base(m, f, seg.address, frame)) return false;
  std::size_t pos = std::size_t{contribution} + f.location;
  std::uint32_t location = seg.address + static_cast<std::uint32_t>(pos);
  std::string where = m.origin + ": fixup at " + seg.name + "+" + std::to_string(pos);
  unsigned loc = f.loc_type;
  unsigned offset_size = loc == 0 ? 1 : (loc == 1 || loc == 5 || loc == 3) ? 2 : 4;

  // Self-relative fields count from their own end; the old content is the addend.
  std::uint32_t value = f.segment_relative ? target - frame : target - (location + offset_size);
  if (!f.segment_relative && (loc == 2 || loc == 3 || loc == 11)) return fail(where + ": self-relative pointer or base");
  switch (loc) {
    case 9:
    case 13:
    case 11:
      // Full 32-bit fields need no range check, since addition modulo 2^32 gives the right result
      // for negative distances too.
      put(seg.bytes, pos, 4, get(seg.bytes, pos, 4) + value);
      if (loc == 11) put(seg.bytes, pos + 4, 2, options_.selector);
      return true;
    case 0:
    case 1:
    case 3:
    case 5: {
      unsigned bits = offset_size * 8;
      std::uint32_t old = get(seg.bytes, pos, offset_size);
      // Narrow fields are added in 64 bits so that overflow shows. A self-relative addend is
      // signed: the byte 0xFE is shifted to the top and back and becomes -2. A segment-relative
      // one is unsigned.
      std::int64_t sum = f.segment_relative ? std::int64_t{old} + value
                                            : std::int64_t{static_cast<std::int32_t>(value)} +
                                                  (static_cast<std::int32_t>(old << (32 - bits)) >> (32 - bits));
      // For one byte the limits are 0 to 255 when segment-relative and -128 to 127 when
      // self-relative.
      std::int64_t low = f.segment_relative ? 0 : -(std::int64_t{1} << (bits - 1));
      std::int64_t high = f.segment_relative ? (std::int64_t{1} << bits) - 1 : (std::int64_t{1} << (bits - 1)) - 1;
      if (sum < low || sum > high) return fail(where + ": value does not fit in " + std::to_string(bits) + " bits");
      put(seg.bytes, pos, offset_size, static_cast<std::uint32_t>(sum));
      if (loc == 3) put(seg.bytes, pos + 2, 2, options_.selector);
      return true;
    }
    // Every segment shares the one selector from the options, so a base fixup overwrites the field
    // and depends on neither target nor addend.
    case 2:
      put(seg.bytes, pos, 2, options_.selector);
      return true;
    default:
      return fail(where + ": location type " + std::to_string(loc) + " is not supported");
  }
}

bool Linker::apply_data() {
  for (Module &m : modules_) {
    for (const OmfData &d : m.omf.data) {
      int index = m.segment[d.segment - 1];
      if (index < 0) continue;  // debug data and its fixups are dropped
      Segment &seg = segments_[index];
      if (seg.rank == kUninitialised) return fail(m.origin + ": data for uninitialised segment `" + seg.name + "'");
      std::uint32_t contribution = m.contribution[d.segment - 1];
      // The bytes must be in place before their fixups run, because apply_fixup reads the addend
      // from the segment and a later copy would wipe out the patched value.
      std::copy(d.bytes.begin(), d.bytes.end(), seg.bytes.begin() + contribution + d.offset);
      for (const OmfFixup &f : d.fixups) {
        if (!apply_fixup(m, seg, contribution, f)) return false;
      }
    }
  }
  return true;
}

bool Linker::find_entry() {
  if (!options_.entry.empty()) {
    // WEAK$ZERO resolves to address 0, which is no place to start, so it is refused as an entry
    // and the modules' start addresses are tried instead.
    if (std::optional<Definition> d = by_name(options_.entry); d && options_.entry != "WEAK$ZERO") {
      result_.entry = d->address;
      return true;
    }
  }
  for (const Module &m : modules_) {
    // The first module in link order with a start address decides. That address may refer to an
    // external, so externals must be resolved by now.
    if (m.omf.modend.has_start) return target_address(m, m.omf.modend.start, result_.entry);
  }
  return fail("entry symbol `" + options_.entry + "' is undefined and no module has a start address");
}

// Sets only the fields that are not zero, so out has to be zero-filled and large enough already.
// The section header fields stay 0, as the file has no section table.
void put_elf_header(std::vector<std::uint8_t> &out, std::uint32_t entry, unsigned phnum) {
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* LE */, 1 /* version */};
  std::copy(ident, ident + 16, out.begin());
  put(out, 16, 2, 2);  // ET_EXEC
  put(out, 18, 2, 3);  // EM_386
  put(out, 20, 4, 1);
  put(out, 24, 4, entry);
  put(out, 28, 4, kElfHeaderSize);  // program headers follow the ELF header
  put(out, 40, 2, kElfHeaderSize);
  put(out, 42, 2, kProgramHeaderSize);
  put(out, 44, 2, phnum);
}

void put_load(std::vector<std::uint8_t> &out, unsigned n, std::uint32_t offset, std::uint32_t vaddr, std::uint32_t filesz,
              std::uint32_t memsz, std::uint32_t flags) {
  // Program headers stand one after another behind the ELF header, so entry 1 begins at 52 + 32 =
  // 84.
  std::size_t p = kElfHeaderSize + n * kProgramHeaderSize;
  put(out, p, 4, 1);  // PT_LOAD
  put(out, p + 4, 4, offset);
  put(out, p + 8, 4, vaddr);
  put(out, p + 12, 4, vaddr);
  put(out, p + 16, 4, filesz);
  put(out, p + 20, 4, memsz);
  put(out, p + 24, 4, flags);
  put(out, p + 28, 4, kPage);
}

// An address minus the base is the file offset for everything, headers included. File offset and
// address therefore agree modulo the page size, as ELF asks of a load segment, as long as
// base_address is a multiple of the page size.
void Linker::write_image() {
  std::uint32_t base = options_.base_address;
  bool has_data = data_mem_end_ > data_start_;
  // Without data the file stops right after the code. With data, the gap up to the next page
  // boundary is filled with zeros.
  std::uint32_t file_end = has_data ? data_file_end_ : text_end_;
  std::vector<std::uint8_t> &out = result_.image;
  out.assign(file_end - base, 0);
  for (const Segment &s : segments_) {
    // Uninitialised segments have no bytes and may lie beyond the end of the image, so they must
    // not be copied.
    if (s.bytes.empty()) continue;
    std::copy(s.bytes.begin(), s.bytes.end(), out.begin() + (s.address - base));
  }
  put_elf_header(out, result_.entry, has_data ? 2 : 1);
  put_load(out, 0, 0, base, text_end_ - base, text_end_ - base, 5 /* R+X */);
  if (has_data) {
    put_load(out, 1, data_start_ - base, data_start_, data_file_end_ - data_start_, data_mem_end_ - data_start_,
             6 /* R+W */);
  }
}

}  // namespace

LinkResult link_flat(const std::vector<LinkInput> &inputs, const LinkOptions &options) {
  return Linker(options).run(inputs);
}

// Replaces the contents of an existing file. The error pointer may be null when the caller wants
// only the result.
bool write_executable(const std::filesystem::path &path, const std::vector<std::uint8_t> &image, std::string *error) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) {
      if (error) *error = "cannot write " + path.string();
      return false;
    }
  }
  // The stream's scope has ended, so the file is closed before it becomes executable; Linux
  // refuses to run a file still open for writing. The error code form reports failure without
  // throwing.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
  if (ec) {
    if (error) *error = "cannot make " + path.string() + " executable: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace tarvok::test
