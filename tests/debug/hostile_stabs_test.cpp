// Hostile stabs: types that refer to themselves, endless nesting, numbers
// that overflow, unterminated structures, broken scopes and string offsets
// past the string table.  Each gives warnings or a clear fatal error, in
// bounded time and memory, and never a crash (the sanitizer build runs
// these too).
#include <gtest/gtest.h>

#include <chrono>

#include "common/inproc.h"
#include "debug/stab_table.h"

namespace tarvok::test {
namespace {

// Feeds malformed stab tables through the whole converter and checks how each conversion ends. A
// table of cases pairs the entries with the text they must produce; one loop builds a fresh table
// for each case, converts it, and looks for that text in the captured warnings or in the message
// of the Exit that was thrown. The same loop bounds the time taken and the amount of warning text.
// A separate test covers bad string offsets, because the builder's ordinary add computes a valid
// offset for each string and only add_raw can store a wrong one.
struct Hostile {
  const char *what;
  // In table order, which matters: a string ending in a backslash is continued by the entry after
  // it.
  std::vector<StabEntry> entries;
  std::string diagnostic;  // a warning expected in the output, or the fatal message
  // The default lets a case that should survive leave this out; a fatal case must give true as its
  // fourth value.
  bool fatal = false;
};

// A count of zero or less gives an empty string.
std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// Defines type 1 as a 32-bit signed integer. Cases that use type 1 as an ordinary member or
// element type put this entry first, since every case starts with no types defined.
const std::string INT = "int:t1=r1;-2147483648;2147483647;";

// (1,1)=(1,2)=...: each number defined by the next.
std::string numbered_chain(int n) {
  // The second component runs from 2 to 1000, then wraps to 1 (i = 999 gives 1000, i = 1000 gives
  // 1). It so stays below 1024, where type numbers are formed differently, and a long chain comes
  // back to numbers it has already used.
  std::string r;
  for (int i = 1; i <= n; i++) r += "(1," + std::to_string(i % 1000 + 1) + ")=";
  return r;
}

// Many cases end with "v:2", which refers to the type just defined, so that the odd type is used
// as well as read. The repeat counts of 5000 and more are there to pass the parser's nesting
// limit; a depth of 500 would still be read quietly. An empty diagnostic asks for no particular
// warning, but does not demand silence.
std::vector<Hostile> cases() {
  return {
      {"pointer to itself", {{"p:t2=*2", N_LSYM}, {"v:2", N_LSYM}}, ""},
      {"alias of itself", {{"k:t2=k2", N_LSYM}, {"v:2", N_LSYM}}, "Cycle detected by make_type."},
      {"array indexed by itself", {{"a:t2=ar2;0;3;2", N_LSYM}, {"v:2", N_LSYM}}, "Cycle detected by make_type."},
      {"references in a ring", {{"x:t2=3", N_LSYM}, {"y:t3=2", N_LSYM}, {"v:2", N_LSYM}}, "Cycle detected by make_type."},
      {"member of its own structure", {{INT, N_LSYM}, {"s:T2=s4a:2,0,32;;", N_LSYM}, {"v:2", N_LSYM}}, ""},
      {"a structure whose size is itself",
       {{INT, N_LSYM}, {"s:T2=s4a:3=xss:,0,32;;", N_LSYM}, {"v:2", N_LSYM}}, ""},
      {"endless pointers", {{"p:t2=" + std::string(200000, '*') + "1", N_LSYM}}, "stabs type nested too deeply"},
      {"endless structures", {{"s:T2=" + repeat("s4a:", 5000) + "1", N_LSYM}}, "stabs type nested too deeply"},
      {"endless arrays", {{"a:t2=" + repeat("ar1;0;1;", 5000) + "1", N_LSYM}}, "stabs type nested too deeply"},
      {"endless definitions", {{"d:t" + numbered_chain(5000) + "1", N_LSYM}}, "stabs type nested too deeply"},
      {"a number beyond 64 bits", {{"n:t99999999999999999999999=1", N_LSYM}}, "stype_add: Invalid type index", true},
      {"a component above 65535", {{"n:t(0,65536)=1", N_LSYM}}, "Error parsing number", true},
      {"many components", {{"n:t(1,2,3,4,5,6,7,8,9)=" + INT.substr(6), N_LSYM}}, "stype_add: Invalid type index", true},
      {"a far type number", {{"n:t2000000000=r1;0;255;", N_LSYM}, {"v:2000000000", N_LSYM}}, ""},
      {"a negative type number", {{"n:t-5=1", N_LSYM}}, "Unknown type: -"},
      {"type number 0", {{"v:0", N_LSYM}}, "stype_find: Invalid type index 0", true},
      {"huge array bounds", {{INT, N_LSYM}, {"a:t2=ar1;-2147483648;2147483647;ar1;0;99999999999;1", N_LSYM},
                             {"v:2", N_LSYM}}, ""},
      {"huge structure size", {{INT, N_LSYM}, {"s:T2=s99999999999a:1,0,32;;", N_LSYM}, {"v:2", N_LSYM}}, ""},
      {"huge enumerator", {{"e:T2=eA:99999999999999999999,;", N_LSYM}, {"v:2", N_LSYM}}, ""},
      {"huge base class count", {{INT, N_LSYM}, {"s:T2=s4!2147483647,020,1;", N_LSYM}}, "syntax error in stabs"},
      {"structure without end", {{INT, N_LSYM}, {"s:T2=s4a:1,0,32;", N_LSYM}, {"v:2", N_LSYM}},
       "Invalid structure type: missing colon"},
      {"member without offset", {{INT, N_LSYM}, {"s:T2=s4a:1,0", N_LSYM}}, "syntax error in stabs"},
      {"structure without members", {{"s:T2=s4", N_LSYM}}, "Invalid structure type: missing colon"},
      {"enumeration without end", {{"e:T2=eA:1,", N_LSYM}}, "Invalid enum type: missing colon"},
      {"method type without end", {{INT, N_LSYM}, {"m:t2=#1,1", N_LSYM}}, "syntax error in stabs"},
      {"method list without end", {{INT, N_LSYM}, {"s:T2=s4f::3=#2,1,2,1;:m;2A.", N_LSYM}}, "Invalid member function type"},
      {"virtual method without data", {{INT, N_LSYM}, {"s:T2=s4f::3=#2,1,2,1;:m;2A*", N_LSYM}},
       "Invalid data for virtual member function"},
      {"cross reference without name", {{"x:t2=xs", N_LSYM}}, "Invalid forward reference: missing colon"},
      {"template name without end", {{"x:t2=xsA<B::", N_LSYM}}, "Invalid forward reference: missing colon"},
      {"string continued to the end", {{"x:T2=s4\\", N_LSYM}, {"a:\\", N_LSYM}, {"\\", N_LSYM}}, ""},
      {"only continuations", {{"\\", N_LSYM}, {"\\", N_LSYM}, {"\\", N_LSYM}}, ""},
      {"right brackets without left ones", {{INT, N_LSYM}, {"", N_RBRAC, 4}, {"", N_RBRAC, 8}, {"f:F1", N_FUN},
                                            {"", N_RBRAC, 4}, {"", N_RBRAC, 4}, {"", N_RBRAC, 4}}, ""},
      {"left brackets never closed", {{INT, N_LSYM}, {"f:F1", N_FUN}, {"", N_LBRAC, 1}, {"", N_LBRAC, 2},
                                      {"", N_LBRAC, 3}, {"g:F1", N_FUN, 8}}, ""},
      {"a bracket before any function", {{"", N_LBRAC, 1}, {"x:1", N_LSYM}, {"", N_RBRAC, 2}}, ""},
      {"parameters of no function", {{INT, N_LSYM}, {"a:p1", N_PSYM, 8}}, ""},
      {"a function at the end of the table", {{INT, N_LSYM}, {"f:F1", N_FUN, 0x7FFFFFF0}, {"x:1", N_LSYM}}, ""},
      {"a global at the first entry", {{"c:G1", N_GSYM, 0xFFFFCFBB}}, ""},
      {"names without colons", {{"abc", N_LSYM}, {"def", N_GSYM}, {"ghi", N_FUN}}, ""},
      {"a class method nobody lists", {{INT, N_LSYM}, {"s:Tt2=s4f::3=##1;:_m;2A.;;", N_GSYM}, {"_m:F1", N_FUN}},
       "Can't figure out which class method '_m' is a member of!"},
  };
}

TEST(HostileStabs, EveryCaseEndsCleanly) {
  // The checks in this loop are EXPECT, not ASSERT, so one failing case does not hide the later
  // ones; h.what in the messages tells which case failed.
  for (const Hostile &h : cases()) {
    StabTableBuilder t;
    for (const StabEntry &e : h.entries) t.add(e.str, e.type, e.value, e.desc);
    // Declared outside the try block because a fatal error leaves convert_table without a result,
    // and the warnings written before it must still be readable.
    CapturedLines w;
    auto start = std::chrono::steady_clock::now();
    std::string fatal;
    try {
      // No module code and no debug source are given, so the conversion works from the stabs
      // alone. The call also decodes the tables it made, which is where the problems come from.
      HllDecoded d = convert_table(t, {}, nullptr, &w);
      // Whatever it holds, it is framed correctly.
      for (const std::string &p : d.problems)
        EXPECT_TRUE(p.find("scopes not closed") != std::string::npos || p.find("end without") != std::string::npos ||
                    p.find("names no type") != std::string::npos || p.find("outside a procedure") != std::string::npos ||
                    p.find("inside procedure") != std::string::npos)
            << h.what << ": " << p;
    } catch (const Exit &e) {
      // Only Exit is caught. Any other exception leaves the loop and fails the test.
      EXPECT_EQ(e.status, 2) << h.what;
      // Stays empty when nothing was thrown, so a fatal case that converts without error fails the
      // search for its message below.
      fatal = e.message;
    }
    // Covers conversion and decoding, and is taken after a fatal error too. The limit is checked
    // only once the call returns, so an endless loop would hang the test instead of failing it.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 5.0) << h.what;
    if (h.fatal) {
      EXPECT_NE(fatal.find(h.diagnostic), std::string::npos) << h.what << ": " << fatal;
    } else {
      EXPECT_EQ(fatal, "") << h.what;
      if (!h.diagnostic.empty()) {
        EXPECT_NE(w.text.find(h.diagnostic), std::string::npos) << h.what << ": " << w.text.substr(0, 600);
      }
      // Warnings stay few: not one per character of a long string (each
      // shows the string once).
      std::size_t text = 0;
      for (const StabEntry &e : h.entries) text += e.str.size();
      // The constant leaves room for several diagnostics on short input, and the factor for a few
      // copies of the strings. For the 200000 asterisks the text is 200006 characters, so the
      // limit is 820024; a warning per character, each showing the string, would run to billions.
      EXPECT_LT(w.text.size(), 20000u + 4 * text) << h.what;
    }
  }
}

TEST(HostileStabs, StringOffsetsPastTheStringTable) {
  StabTableBuilder t;
  // The first entry is valid, so the error can come only from the second. The string table holds
  // just 35 bytes here: the leading zero, the 33 characters of INT and its terminator.
  t.add(INT, N_LSYM).add_raw(0x7FFFFFFF, N_LSYM);
  try {
    convert_table(t);
    // Reached only if the conversion returns normally; FAIL then leaves the test at once.
    FAIL() << "no error";
  } catch (const Exit &e) {
    EXPECT_EQ(e.status, 2);
    // Compared whole, unlike the substring search above: this is the message that install gives to
    // the view of the strings.
    EXPECT_EQ(e.message, "Bad stab string offset");
  }
}

}  // namespace
}  // namespace tarvok::test
