#include "omf/omflib.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <new>
#include <utility>

#include "omf/omfdefs.h"

namespace tarvok {

namespace {

constexpr std::size_t IOBUF_SIZE = 1 << 18;  // one buffer for the whole library, few system calls
constexpr int FREE_PTR = 37;                 // offset of the free-space pointer in a block
constexpr std::uint8_t FREE_EMPTY = 19;      // byte 38, the first entry of an empty block
constexpr std::uint8_t BLOCK_FULL = 0xFF;

constexpr int MAX_DICT_BLOCKS = 65535;

// Zeros for padding in bulk; one page at most per write.
constexpr std::size_t ZERO_CHUNK = 32768;
const std::uint8_t zeros[ZERO_CHUNK] = {};

int fail_errno(std::string &errmsg) {
  // A failing stream call sets errno; EIO stands in should it not have.
  errmsg = std::strerror(errno != 0 ? errno : EIO);
  return -1;
}

int fail(std::string &errmsg, std::string text) {
  errmsg = std::move(text);
  return -1;
}

int put(std::FILE *file, const void *data, std::size_t size, std::string &errmsg) {
  if (size != 0 && std::fwrite(data, 1, size, file) != size) return fail_errno(errmsg);
  return 0;
}

int put_zeros(std::FILE *file, std::size_t count, std::string &errmsg) {
  while (count > 0) {
    std::size_t n = std::min(count, ZERO_CHUNK);
    if (put(file, zeros, n, errmsg) != 0) return -1;
    count -= n;
  }
  return 0;
}

int seek(std::FILE *file, long pos, std::string &errmsg) {
  if (std::fseek(file, pos, SEEK_SET) != 0) return fail_errno(errmsg);
  return 0;
}

bool is_odd_prime(long n) {
  for (long d = 3; d <= n / d; d += 2)
    if (n % d == 0) return false;
  return true;
}

// The smallest prime greater than `n`.
long next_prime(long n) {
  if (n <= 1) return 2;
  long p = n + 1;
  if (p % 2 == 0) ++p;
  while (!is_odd_prime(p)) p += 2;
  return p;
}

bool same_name(const std::uint8_t *entry, std::string_view name, bool with_case) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char a = entry[i], b = static_cast<unsigned char>(name[i]);
    if (!with_case) {
      if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 0x20);
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 0x20);
    }
    if (a != b) return false;
  }
  return true;
}

// A name's dictionary hash before it is taken modulo the block count: the
// same for every block count tried, so it is computed once per name.
struct NameHash {
  std::uint16_t block_x = 0, block_d = 0;
  std::uint8_t bucket = 0, bucket_delta = 0;
};

// The hash of a length-prefixed name.
NameHash hash_counted(const std::uint8_t *counted) {
  const int len = counted[0];
  std::uint16_t block_x = 0, block_d = 0, bucket_x = 0, bucket_d = 0;
  for (int i = 0; i < len; ++i) {
    const std::uint16_t f = counted[i] | 0x20;
    const std::uint16_t b = counted[len - i] | 0x20;
    block_x = static_cast<std::uint16_t>(std::rotl(block_x, 2) ^ f);
    bucket_d = static_cast<std::uint16_t>(std::rotr(bucket_d, 2) ^ f);
    bucket_x = static_cast<std::uint16_t>(std::rotr(bucket_x, 2) ^ b);
    block_d = static_cast<std::uint16_t>(std::rotl(block_d, 2) ^ b);
  }
  NameHash h;
  h.block_x = block_x;
  h.block_d = block_d;
  h.bucket = static_cast<std::uint8_t>(bucket_x % OMFLIB_BUCKETS);
  h.bucket_delta = static_cast<std::uint8_t>(bucket_d % OMFLIB_BUCKETS == 0 ? 1 : bucket_d % OMFLIB_BUCKETS);
  return h;
}

NameHash hash_name(std::string_view name) {
  std::uint8_t counted[256];
  const std::size_t len = std::min<std::size_t>(name.size(), 255);
  counted[0] = static_cast<std::uint8_t>(len);
  std::memcpy(counted + 1, name.data(), len);
  return hash_counted(counted);
}

// What a build of the dictionary needs of every name, made once for all the
// block counts tried: its hash, and with names compared with case whether
// an earlier name is the same.  A repeated name is found by the probing
// walk at the earlier one's place in every dictionary that holds the
// earlier one (the buckets and full blocks passed then are passed again),
// so it can be told without the walk.
struct DictNames {
  std::vector<NameHash, BigAllocator<NameHash>> hashes;
  std::vector<bool> repeated;
  explicit DictNames(const omflib &lib) {
    hashes.reserve(lib.pubs.size());
    for (const auto &p : lib.pubs) hashes.push_back(hash_name(lib.name_of(p)));
    repeated.assign(lib.pubs.size(), false);
    if ((lib.flags & 1) == 0) return;
    // An open-addressed table of the first occurrences (index + 1, and
    // beside it the top half of the name's hash, so that names are compared
    // only when their hashes agree: an earlier name lies anywhere in
    // megabytes of names): a library may hold a million names, which a
    // node per name would make the slowest part of writing it.
    std::size_t size = 16;
    while (size < lib.pubs.size() + lib.pubs.size() / 2) size *= 2;
    std::vector<std::uint64_t, BigAllocator<std::uint64_t>> first(size, 0);
    const std::hash<std::string_view> hasher;
    // The table is megabytes, looked up in no order: the slot of a name
    // some ahead is fetched into the cache while this one is looked up.
    constexpr std::size_t AHEAD = 8;
    const std::size_t count = lib.pubs.size();
    std::array<std::size_t, AHEAD> ahead{};
    for (std::size_t i = 0; i < std::min(AHEAD, count); ++i) ahead[i] = hasher(lib.name_of(lib.pubs[i]));
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name = lib.name_of(lib.pubs[i]);
      const std::size_t hash = ahead[i % AHEAD];
      if (i + AHEAD < count) {
        ahead[i % AHEAD] = hasher(lib.name_of(lib.pubs[i + AHEAD]));
        __builtin_prefetch(&first[ahead[i % AHEAD] & (size - 1)]);
      }
      const std::uint64_t tag = static_cast<std::uint64_t>(hash) >> 32 << 32;
      for (std::size_t slot = hash & (size - 1);; slot = (slot + 1) & (size - 1)) {
        const std::uint64_t entry = first[slot];
        if (entry == 0) {
          first[slot] = tag | static_cast<std::uint32_t>(i + 1);
          break;
        }
        if ((entry & ~std::uint64_t{0xFFFFFFFF}) == tag &&
            lib.name_of(lib.pubs[static_cast<std::uint32_t>(entry) - 1]) == name) {
          repeated[i] = true;
          break;
        }
      }
    }
  }
};

// Where the dictionary being built stands, apart from its bytes: how many
// buckets of each block are taken, which are empty (bit n: bucket n), and
// each block's free-space pointer.  The probing walk reads these instead of
// the blocks themselves, so a dictionary of megabytes is touched only where
// names go in; every byte comes out as the walk over the blocks makes it.
struct DictState {
  std::vector<std::uint8_t> taken;
  std::vector<std::uint64_t> empty;
  std::vector<std::uint8_t> free_ptr;
  void reset(std::size_t blocks) {
    taken.assign(blocks, 0);
    empty.assign(blocks, (std::uint64_t{1} << OMFLIB_BUCKETS) - 1);
    free_ptr.assign(blocks, FREE_EMPTY);
  }
};

// Enters one name: 0 entered (or a repeated module name), -1 error, 1 the
// dictionary is full.  A block whose 37 buckets are all taken is passed at
// once.
int enter_name(omflib &lib, const omflib_pub &pub, const NameHash &h, bool repeated, DictState &st,
               std::string &errmsg) {
  const std::string_view name = lib.name_of(pub);
  if (name.size() > 255) return fail(errmsg, "Symbol name too long");
  const int len = static_cast<int>(name.size());
  const bool with_case = (lib.flags & 1) != 0;
  auto duplicate = [&]() {
    // A module name may come twice (two members of the same stem).
    if (!name.empty() && name.back() == '!') return 0;
    return fail(errmsg, "Symbol multiply defined: " + std::string(name));
  };
  if (repeated) return duplicate();
  lib.block = h.block_x % lib.dict_blocks;
  lib.block_delta = h.block_d % lib.dict_blocks;
  if (lib.block_delta == 0) lib.block_delta = 1;
  lib.bucket = h.bucket;
  lib.bucket_delta = h.bucket_delta;
  const int start = lib.block;
  int block = lib.block;
  int bucket = lib.bucket;  // stays where it stands when the search changes blocks
  do {
    const auto bi = static_cast<std::size_t>(block);
    if (with_case && st.taken[bi] == OMFLIB_BUCKETS) {
      // 37 probes over taken buckets bring the bucket back where it was.
      block = (block + lib.block_delta) % lib.dict_blocks;
      continue;
    }
    std::uint8_t *b = lib.dict.data() + bi * OMFLIB_DICT_BLOCK;
    // The empty bucket the probe stops at: the name goes there, or, when
    // the block has no room left for it, the search goes on in the next
    // block from there.  True when the name was entered.
    auto enter_at_empty = [&]() {
      if (st.free_ptr[bi] == BLOCK_FULL) return false;
      const int off = 2 * st.free_ptr[bi];
      if (off + len + 4 > OMFLIB_DICT_BLOCK) {
        st.free_ptr[bi] = b[FREE_PTR] = BLOCK_FULL;
        return false;
      }
      b[off] = static_cast<std::uint8_t>(len);
      std::memcpy(b + off + 1, name.data(), name.size());
      b[off + 1 + len] = static_cast<std::uint8_t>(pub.page);
      b[off + 2 + len] = static_cast<std::uint8_t>(pub.page >> 8);
      b[bucket] = st.free_ptr[bi];
      const int next = (off + len + 4) / 2;  // entries start at even offsets
      st.free_ptr[bi] = b[FREE_PTR] = (next & 0xFF) == 0 ? BLOCK_FULL : static_cast<std::uint8_t>(next);
      st.taken[bi]++;
      st.empty[bi] &= ~(std::uint64_t{1} << bucket);
      return true;
    };
    if (with_case) {
      // Taken buckets are passed without a look at their names (the block
      // has an empty one).
      const std::uint64_t empty = st.empty[bi];
      while (!(empty >> bucket & 1)) {
        bucket += lib.bucket_delta;
        if (bucket >= OMFLIB_BUCKETS) bucket -= OMFLIB_BUCKETS;
      }
      if (enter_at_empty()) return 0;
    } else {
      for (int probe = 0; probe < OMFLIB_BUCKETS; ++probe) {
        if (st.empty[bi] >> bucket & 1) {
          if (enter_at_empty()) return 0;
          break;
        }
        const std::uint8_t *entry = b + 2 * b[bucket];
        if (entry[0] == len && same_name(entry + 1, name, with_case)) return duplicate();
        bucket = (bucket + lib.bucket_delta) % OMFLIB_BUCKETS;
      }
    }
    block = (block + lib.block_delta) % lib.dict_blocks;
  } while (block != start);
  return 1;
}

// Builds the dictionary with the smallest prime block count above the
// estimate that holds every name.
int build_dictionary(omflib &lib, std::string &errmsg) {
  long total = 0;
  for (const auto &p : lib.pubs) total += static_cast<long>(p.name_size) + 3;
  const long n = (total + OMFLIB_DICT_BLOCK - 1) / OMFLIB_DICT_BLOCK;
  long candidate = n + n / 4 + 1;
  DictNames names(lib);
  // Each name entered takes one of its block's 37 buckets: a dictionary of
  // fewer blocks than the names need fills up before the last, whatever
  // their lengths, so the search starts at the first prime that can hold
  // them (a library of many short names tried several smaller ones in
  // full).  With case, the names entered are those not repeated.
  if (lib.flags & 1) {
    const auto entries = static_cast<long>(std::count(names.repeated.begin(), names.repeated.end(), false));
    candidate = std::max(candidate, (entries + OMFLIB_BUCKETS - 1) / OMFLIB_BUCKETS - 1);
  }
  DictState st;
  for (;;) {
    const long blocks = next_prime(candidate);
    if (blocks > MAX_DICT_BLOCKS) return fail(errmsg, "Too many dictionary blocks");
    lib.dict_blocks = static_cast<int>(blocks);
    try {
      lib.dict.assign(static_cast<std::size_t>(blocks) * OMFLIB_DICT_BLOCK, 0);
    } catch (const std::bad_alloc &) {
      return fail(errmsg, std::strerror(ENOMEM));
    }
    for (long i = 0; i < blocks; ++i) lib.dict[static_cast<std::size_t>(i) * OMFLIB_DICT_BLOCK + FREE_PTR] = FREE_EMPTY;
    int rc = 0;
    st.reset(static_cast<std::size_t>(blocks));
    // Each name starts in a block of its own hash, anywhere in megabytes
    // of dictionary: the block of a name some ahead is fetched into the
    // cache while this one is entered.
    constexpr std::size_t AHEAD = 8;
    const std::size_t count = lib.pubs.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + AHEAD < count) {
        const std::size_t ahead = names.hashes[i + AHEAD].block_x % static_cast<std::size_t>(blocks);
        __builtin_prefetch(lib.dict.data() + ahead * OMFLIB_DICT_BLOCK);
        __builtin_prefetch(&st.empty[ahead]);
        __builtin_prefetch(&st.taken[ahead]);
        __builtin_prefetch(&st.free_ptr[ahead]);
      }
      if ((rc = enter_name(lib, lib.pubs[i], names.hashes[i], names.repeated[i], st, errmsg)) != 0) break;
    }
    if (rc <= 0) return rc;
    candidate = blocks;  // full: the next larger prime
  }
}

}  // namespace

omflib::~omflib() {
  if (file) std::fclose(file);
}

std::unique_ptr<omflib> omflib_create(const std::string &name, int page_size, std::string &errmsg) {
  if (page_size < 16 || page_size > 32768 || !std::has_single_bit(static_cast<unsigned>(page_size))) {
    errmsg = "Invalid page size";
    return nullptr;
  }
  std::FILE *file = std::fopen(name.c_str(), "wb");
  if (!file) {
    fail_errno(errmsg);
    return nullptr;
  }
  std::unique_ptr<omflib> lib = omflib_create(file, page_size, errmsg);
  // Only a file of our own making goes: "-o /dev/null" must not delete the device.
  struct stat st;
  if (!lib && lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(name.c_str());
  return lib;
}

std::unique_ptr<omflib> omflib_create(std::FILE *file, int page_size, std::string &errmsg) {
  if (page_size < 16 || page_size > 32768 || !std::has_single_bit(static_cast<unsigned>(page_size))) {
    std::fclose(file);
    errmsg = "Invalid page size";
    return nullptr;
  }
  std::unique_ptr<omflib> lib;
  try {
    lib = std::make_unique<omflib>();
    lib->iobuf.reset(new char[IOBUF_SIZE]);
  } catch (const std::bad_alloc &) {
    std::fclose(file);
    errmsg = std::strerror(ENOMEM);
    return nullptr;
  }
  std::setvbuf(file, lib->iobuf.get(), _IOFBF, IOBUF_SIZE);
  lib->file = file;
  lib->page_size = page_size;
  lib->flags = 1;
  lib->module_page = 0;
  lib->module_state = 0;
  return lib;
}

int omflib_header(omflib &lib, std::string &errmsg) {
  if (seek(lib.file, 0, errmsg) != 0) return -1;
  return put_zeros(lib.file, static_cast<std::size_t>(lib.page_size), errmsg);
}

// The THEADR's name is an OMF name, whose length byte holds at most 255, so a
// longer `name` is refused rather than cut: a cut name would no longer match
// the member it came from.  The driver shortens longer member names with a
// hash before they get here.
int omflib_write_module(omflib &lib, const std::string &name, std::uint16_t *page, std::string &errmsg) {
  lib.module_state = 0;
  const std::size_t sep = name.find_last_of("/\\:");
  std::string stem = sep == std::string::npos ? name : name.substr(sep + 1);
  stem.erase(std::min(stem.find('.'), stem.size()));
  if (stem.size() > 255) {
    lib.module_name = stem.substr(0, 255);
    return fail(errmsg, "Module name too long");
  }
  lib.module_name = std::move(stem);
  if (name.size() > 255) return fail(errmsg, "Module name too long");

  const long pos = std::ftell(lib.file);
  if (pos < 0) return fail_errno(errmsg);
  const long module_page = pos / lib.page_size;
  if (module_page > 0xFFFF) return fail(errmsg, "Library too big -- increase page size");
  lib.module_page = static_cast<std::uint16_t>(module_page);
  *page = lib.module_page;

  std::uint8_t theadr[256];
  theadr[0] = static_cast<std::uint8_t>(name.size());
  std::memcpy(theadr + 1, name.data(), name.size());
  return omflib_write_record(lib, OMFRT_THEADR, static_cast<std::uint16_t>(name.size() + 1), theadr, 1, errmsg);
}

int omflib_write_record(omflib &lib, std::uint8_t type, std::uint16_t length, const std::uint8_t *data,
                        int add_checksum, std::string &errmsg) {
  const std::uint16_t reclen = static_cast<std::uint16_t>(add_checksum ? length + 1 : length);
  const std::uint8_t header[3] = {type, static_cast<std::uint8_t>(reclen), static_cast<std::uint8_t>(reclen >> 8)};
  if (put(lib.file, header, sizeof header, errmsg) != 0) return -1;
  if (put(lib.file, data, length, errmsg) != 0) return -1;
  if (add_checksum) {
    // Only the sum modulo 256 counts: added as bytes, many at a time.
    std::uint8_t sum = static_cast<std::uint8_t>(header[0] + header[1] + header[2]);
    for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
    const std::uint8_t checksum = static_cast<std::uint8_t>(-sum);
    if (put(lib.file, &checksum, 1, errmsg) != 0) return -1;
  }

  switch (type) {
    case OMFRT_THEADR:
      lib.module_state = 0;
      break;
    case OMFRT_COMENT: {
      // An import definition: COMENT class 0xA0, subtype 1 (IMPDEF).
      const bool impdef = length > 2 && data[1] == CLASS_OMFEXT && data[2] == 1;
      lib.module_state = lib.module_state == 0 && impdef ? 1 : 2;
      break;
    }
    case OMFRT_ALIAS:
      lib.module_state = lib.module_state == 0 ? 1 : 2;
      break;
    case OMFRT_MODEND:
    case OMFRT_MODEND32:
      break;
    default:
      lib.module_state = 2;
      break;
  }

  if (type == OMFRT_MODEND || type == OMFRT_MODEND32) {
    if (omflib_pad(lib.file, lib.page_size, 0, errmsg) != 0) return -1;
    // A module holding only an import definition or one alias is found
    // through that name, not through its module name.
    if (lib.module_state != 1 && lib.module_name.size() <= 254)
      return omflib_add_pub(lib, lib.module_name + "!", lib.module_page, errmsg);
  }
  return 0;
}

int omflib_add_pub(omflib &lib, const std::string &name, std::uint16_t page, std::string &errmsg) {
  if (name.starts_with("__POST$")) return 0;
  try {
    if (lib.names.size() + name.size() > UINT32_MAX) throw std::bad_alloc();
    lib.pubs.push_back(omflib_pub{page, static_cast<std::uint32_t>(lib.names.size()),
                                  static_cast<std::uint32_t>(name.size())});
    lib.names.insert(lib.names.end(), name.begin(), name.end());
  } catch (const std::bad_alloc &) {
    decltype(lib.pubs)().swap(lib.pubs);
    decltype(lib.names)().swap(lib.names);
    return fail(errmsg, std::strerror(ENOMEM));
  }
  return 0;
}

int omflib_finish(omflib &lib, std::string &errmsg) {
  if (build_dictionary(lib, errmsg) != 0) return -1;

  // LIBEND fills up to the next multiple of 512, where the dictionary starts.
  const long pos = std::ftell(lib.file);
  if (pos < 0) return fail_errno(errmsg);
  const long rest = (OMFLIB_DICT_BLOCK - (pos + 3) % OMFLIB_DICT_BLOCK) % OMFLIB_DICT_BLOCK;
  const std::uint8_t libend[3] = {OMFRT_LIBEND, static_cast<std::uint8_t>(rest), static_cast<std::uint8_t>(rest >> 8)};
  if (put(lib.file, libend, sizeof libend, errmsg) != 0) return -1;
  if (put_zeros(lib.file, static_cast<std::size_t>(rest), errmsg) != 0) return -1;
  const long dict_offset = pos + 3 + rest;

  // The dictionary follows at once; the header is written last, so that one
  // seek suffices and a failed dictionary write leaves no header pointing at it.
  if (put(lib.file, lib.dict.data(), lib.dict.size(), errmsg) != 0) return -1;

  const std::uint16_t hdrlen = static_cast<std::uint16_t>(lib.page_size - 3);
  const std::uint32_t off = static_cast<std::uint32_t>(dict_offset);
  const std::uint16_t blocks = static_cast<std::uint16_t>(lib.dict_blocks);
  const std::uint8_t libhdr[10] = {
      OMFRT_LIBHDR,
      static_cast<std::uint8_t>(hdrlen), static_cast<std::uint8_t>(hdrlen >> 8),
      static_cast<std::uint8_t>(off), static_cast<std::uint8_t>(off >> 8),
      static_cast<std::uint8_t>(off >> 16), static_cast<std::uint8_t>(off >> 24),
      static_cast<std::uint8_t>(blocks), static_cast<std::uint8_t>(blocks >> 8),
      static_cast<std::uint8_t>(lib.flags),
  };
  if (seek(lib.file, 0, errmsg) != 0) return -1;
  return put(lib.file, libhdr, sizeof libhdr, errmsg);
}

std::string omflib_failure(const std::string &lib_name, const std::string &errmsg, int err) {
  // A failing write leaves the system's reason as the whole text.
  if (err != 0 && errmsg == std::strerror(err)) return "Write error on output file `" + lib_name + "': " + errmsg;
  return lib_name + ": " + errmsg;
}

int omflib_close(omflib &lib, std::string &errmsg) {
  int rc = 0;
  if (lib.file) {
    const int r = std::fclose(lib.file);
    lib.file = nullptr;
    if (r != 0) rc = fail_errno(errmsg);
  }
  decltype(lib.dict)().swap(lib.dict);
  decltype(lib.pubs)().swap(lib.pubs);
  decltype(lib.names)().swap(lib.names);
  return rc;
}

void omflib_hash(omflib &lib, const std::uint8_t *name) {
  const NameHash h = hash_counted(name);
  const int blocks = std::max(lib.dict_blocks, 1);
  lib.block = h.block_x % blocks;
  lib.block_delta = h.block_d % blocks;
  if (lib.block_delta == 0) lib.block_delta = 1;
  lib.bucket = h.bucket;
  lib.bucket_delta = h.bucket_delta;
}

int omflib_pad(std::FILE *file, long size, int force, std::string &errmsg) {
  if (size <= 0) return fail(errmsg, std::strerror(EINVAL));
  const long pos = std::ftell(file);
  if (pos < 0) return fail_errno(errmsg);
  const long rem = pos % size;
  const long count = rem != 0 ? size - rem : (force ? size : 0);
  return put_zeros(file, static_cast<std::size_t>(count), errmsg);
}

}  // namespace tarvok
