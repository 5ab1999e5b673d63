/*
 * Exercises the option store in memory: the keyword table, single options with their states, the
 * sets that hold them, the printed and logged forms, and the status, operation and log table
 * look-ups. The cases mostly sit in local tables whose rows run through the same calls, with the
 * row's reason as trace text. The keyword table is global, so the fixture builds it before a test
 * and drops it afterwards, and a test may add to it or shut it down freely. Options in a Set are
 * freed with the set; those a test creates on its own it must free itself.
 */
#include "message/dorv.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "foundation/vbuf.h"

namespace {

class Dorv : public ::testing::Test {
 protected:
  void SetUp() override { dorv_init_options(); }
  // Also runs after a test that has shut the table down itself, so a second shutdown in a row has
  // to do no harm.
  void TearDown() override { dorv_options_shutdown(); }
};

// A set that frees itself.
struct Set {
  dorv_oh_t oh;
  // The size is only a wish: SetsGrowBeforeTheyFill asks for 2 and gets room for 8.
  explicit Set(int size = 2) { dorv_oh_init(&oh, size); }
  ~Set() { dorv_oh_destroy(&oh); }
  // A copy would share the option array, and both destructors would free it.
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
  dorv_oh_t *get() { return &oh; }
};

std::string text_of(const dorv_option_t *o) {
  int len = 0;
  const char *t = dorv_option_get2(o, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// A new buffer for each call, because printing appends to what the buffer holds.
std::string printed(const dorv_option_t *o, int flags) {
  kyt::Vbuf b;
  dorv_option_print(o, b.get(), flags);
  return b.str();
}

TEST_F(Dorv, TableHoldsTheVocabulary) {
  int count = 0, system = 0, column = 0;
  std::vector<int> unused;
  std::set<std::string> names;
  // Walks 1 to 229 and sorts each number into named or unused; the 206 names and 23 gaps expected
  // below add up to 229.
  for (int key = 1; key <= 229; key++) {
    const dorv_kwh_t *e = dorv_getkwhfromkey(key);
    if (!e) {
      unused.push_back(key);
      continue;
    }
    count++;
    // Sums the return values, so the predicates must answer exactly 1 for yes; returning the raw
    // flag bit would spoil the totals.
    system += dorv_issystemkwh(e);
    column += dorv_isdbcolumnkwh(e);
    EXPECT_EQ(e->key, key);
    // insert() reports false for a name already seen, which catches one keyword standing under two
    // keys.
    EXPECT_TRUE(names.insert(e->keyword).second) << e->keyword;
    EXPECT_EQ(dorv_getkwh(e->keyword), e) << e->keyword;  // the name index agrees
    EXPECT_EQ(dorv_getkey(e->keyword), key);
    // No bit other than the two known flags may be set.
    EXPECT_EQ(e->system & ~(DORV_KWH_SYSTEM | DORV_KWH_DBCOLUMN), 0);
  }
  EXPECT_EQ(count, 206);
  EXPECT_EQ(system, 64);
  EXPECT_EQ(column, 18);
  EXPECT_EQ(unused, (std::vector<int>{7,  13, 30, 37,  45,  47,  48,  49,  50,  51,  53, 56,
                                      63, 67, 92, 112, 114, 122, 141, 183, 184, 200, 225}));
  EXPECT_EQ(dorv_getkwhfromkey(0), nullptr);
  EXPECT_EQ(dorv_getkwhfromkey(230), nullptr);
  EXPECT_EQ(dorv_getkwhfromkey(-1), nullptr);
  EXPECT_STREQ(dorv_getkeyword(DORV_KEY_THROTTLING_ROUTE), "THROTTLING_ROUTE");
  EXPECT_STREQ(dorv_getkeyword(DORV_KEY_CUSTOM_OPTION), "CUSTOM_OPTION");

  dorv_options_shutdown();  // look-ups before the table is built find nothing
  EXPECT_EQ(dorv_getkwh("ID"), nullptr);
  EXPECT_EQ(dorv_getkey("ID"), 0);
  // A number is read from the text itself and needs no table, unlike the name on the line before.
  EXPECT_EQ(dorv_getkey("16"), 16);
}

TEST_F(Dorv, LookUpByNameOrNumber) {
  // The entry and the key are expected separately because they can differ: "250" is a valid key,
  // 250, although no entry carries that number.
  struct {
    const char *text;
    int kwh;  // key of the entry found, 0 for none
    int key;  // dorv_getkey
    const char *why;
  } table[] = {
      {"ID", 1, 1, "exact name"},
      {"1", 1, 1, "decimal"},
      {"0x1", 1, 1, "hexadecimal"},
      {"010", 8, 8, "a leading zero reads octal"},
      {" 16", 16, 16, "leading white space"},
      {"id", 0, 0, "names are case-sensitive; no number either"},
      {"Message", 0, 0, "case-sensitive"},
      {"", 0, 0, "empty"},
      {"250", 0, 250, "a number without keyword still is a key"},
      {"0xe8", 0, 232, "hexadecimal without keyword"},
      {"7", 0, 7, "an unused number"},
      {"2147483647", 0, INT_MAX, "largest int"},
      {"2147483648", 0, -1, "overflow"},
      {"99999999999999999999999", 0, -1, "overflow far beyond 64 bits"},
      {"0x", 0, 0, "0x without digits reads as the 0 before it"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    const dorv_kwh_t *e = dorv_getkwh(row.text);
    // A missing entry counts as 0, which cannot clash with a real one since keys start at 1.
    EXPECT_EQ(e ? e->key : 0, row.kwh) << row.text;
    EXPECT_EQ(dorv_getkey(row.text), row.key) << row.text;
    // The second function must read names and numbers just as dorv_getkey does, overflow to -1
    // included.
    EXPECT_EQ(dorv_option_key_get(row.text), row.key) << row.text;
  }
  EXPECT_EQ(dorv_getkwh(nullptr), nullptr);
  EXPECT_EQ(dorv_getkey(nullptr), 0);

  // The buffer is needed only for a key without a name: 232 is 14 * 16 + 8 and is written there as
  // 0xe8. With no buffer such a key gives null, while 24 still gives its name.
  char buf[DORV_KEYWORD_BUFSIZE];
  EXPECT_STREQ(dorv_getkeyword2(16, buf), "MESSAGE");
  EXPECT_STREQ(dorv_getkeyword2(232, buf), "0xe8");
  EXPECT_EQ(dorv_getkeyword2(232, nullptr), nullptr);
  EXPECT_STREQ(dorv_getkeyword2(24, nullptr), "NEWPASSWORD");

  // A keyword added later is found by both indexes; a replaced number forgets its old name.
  dorv_addkeyword(300, "EXTRA", DORV_KWH_SYSTEM);
  EXPECT_EQ(dorv_getkey("EXTRA"), 300);
  // Looks the entry up by the text "300", so the number index is tested here and the name index on
  // the line before.
  EXPECT_TRUE(dorv_issystemkwh(dorv_getkwh("300")));
  dorv_addkeyword(300, "OTHER", 0);
  EXPECT_EQ(dorv_getkwh("EXTRA"), nullptr);
  EXPECT_STREQ(dorv_getkeyword(300), "OTHER");
}

// CHARGE and several keywords starting with it may be set by users, while ID, STATUS and PASSWORD
// may not.
TEST_F(Dorv, UserSettableKeywords) {
  struct {
    const char *name;
    int settable;
  } table[] = {{"MESSAGE", 1},     {"ROUTE", 1},           {"XUSERNAME", 1}, {"CHARGE", 1},
               {"CHARGE_COST", 1}, {"CHARGE_RESELLER", 1}, {"ID", 0},        {"STATUS", 0},
               {"PASSWORD", 0},    {"CHARGE_PRICE_ID", 1}};
  for (const auto &row : table) {
    EXPECT_EQ(dorv_is_user_settable(dorv_getkwh(row.name)), row.settable) << row.name;
  }
  // A null entry counts as settable, though the two other predicates answer 0 for it. A caller who
  // must refuse unknown keywords has to test for null first.
  EXPECT_EQ(dorv_is_user_settable(nullptr), 1);
  EXPECT_EQ(dorv_issystemkwh(nullptr), 0);
  EXPECT_EQ(dorv_isdbcolumnkwh(nullptr), 0);
}

// A setter compares type and bytes with the stored value: equal keeps the state, different turns
// SAVED into UPDATED. NEW survives either way, since an option that was never stored has to be
// added, not updated.
TEST_F(Dorv, SettersFollowTheStateRules) {
  enum Op { kSameInt, kOtherInt, kSameString, kOtherString, kOtherType, kSetState };
  struct {
    dorv_state_t start;
    bool deleted;
    Op op;
    dorv_state_t end;
    const char *why;
  } table[] = {
      {DORV_STATE_SAVED, false, kSameInt, DORV_STATE_SAVED, "an unchanged value keeps SAVED"},
      {DORV_STATE_SAVED, false, kOtherInt, DORV_STATE_UPDATED, "a changed value marks UPDATED"},
      {DORV_STATE_NEW, false, kOtherInt, DORV_STATE_NEW, "NEW stays NEW"},
      {DORV_STATE_SAVED, false, kSameString, DORV_STATE_SAVED, "same bytes"},
      {DORV_STATE_SAVED, false, kOtherString, DORV_STATE_UPDATED, "other bytes"},
      {DORV_STATE_SAVED, false, kOtherType, DORV_STATE_UPDATED, "the same number as text"},
      {DORV_STATE_SAVED, true, kSameInt, DORV_STATE_SAVED, "revived with its stored value"},
      {DORV_STATE_SAVED, true, kOtherInt, DORV_STATE_UPDATED, "revived with another value"},
      {DORV_STATE_NEW, false, kSetState, DORV_STATE_NEW, "UPDATED never replaces NEW"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    dorv_option_t o;
    if (row.op == kSameString || row.op == kOtherString) {
      // The explicit length 4 covers a, b, NUL and c; with -1 the text would end at the NUL and
      // the "other bytes" row could not differ.
      dorv_option_init_string(&o, 16, "ab\0c", 4);
    } else {
      dorv_option_init_int(&o, 40, 7);
    }
    // State and deletion mark are set after the value, so that the operation below meets exactly
    // the start the row asks for.
    dorv_option_setstate(&o, row.start);
    dorv_option_setdeleted(&o, row.deleted);
    switch (row.op) {
      case kSameInt:
        dorv_option_setint(&o, 7);
        break;
      case kOtherInt:
        dorv_option_setint(&o, 8);
        break;
      case kSameString:
        dorv_option_setstring(&o, "ab\0c", 4);
        break;
      case kOtherString:
        dorv_option_setstring(&o, "ab\0d", 4);  // differs after the NUL
        break;
      case kOtherType:
        // Same number, but the option held the integer 7 and now holds the text "7"; the change of
        // type alone makes it UPDATED.
        dorv_option_setstring(&o, "7", -1);
        break;
      case kSetState:
        dorv_option_setstate(&o, DORV_STATE_UPDATED);
        break;
    }
    EXPECT_EQ(o.state, row.end);
    // Two rows start out deleted, so this also shows that setting a value lifts the mark, even
    // when the value is the one already stored.
    EXPECT_FALSE(dorv_option_isdeleted(&o));
    dorv_option_clear(&o);
  }

  dorv_option_t fresh;
  dorv_option_init_with_key(&fresh, 5);
  EXPECT_TRUE(dorv_option_isdeleted(&fresh));  // no value yet
  EXPECT_EQ(dorv_option_get(&fresh), nullptr);
  EXPECT_EQ(dorv_option_getint(&fresh, -9), -9);
  // Giving the option its first value also ends its deleted state; a time reads back as its
  // decimal seconds.
  dorv_option_settime(&fresh, 1700000000);
  EXPECT_EQ(text_of(&fresh), "1700000000");
  dorv_option_clear(&fresh);
}

// Reads each option as int, int64, time and text. A value too large for an int is clamped, not
// cut: 5000000000 reads as 2147483647 through dorv_option_getint and whole through
// dorv_option_getint64.
TEST_F(Dorv, TypedReads) {
  struct {
    dorv_option_t *o;
    int asint;
    int64_t asint64;
    const char *text;
  } table[] = {
      {dorv_option_create_int64(1, 5000000000LL), INT_MAX, 5000000000LL, "5000000000"},
      {dorv_option_create_int64(1, -5000000000LL), INT_MIN, -5000000000LL, "-5000000000"},
      {dorv_option_create_int(1, -3), -3, -3, "-3"},
      {dorv_option_create_time(1, 1700000000), 1700000000, 1700000000, "1700000000"},
      {dorv_option_create_string(1, " 42abc", -1), 42, 42, " 42abc"},
      {dorv_option_create_string(1, "99999999999", -1), INT_MAX, 99999999999LL, "99999999999"},
      {dorv_option_create_string(1, "abc", -1), -1, -1, "abc"},  // no number: the default
      {dorv_option_create(1), -1, -1, "<none>"},                 // no value
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.text);
    // Text is converted from its leading number, so " 42abc" gives 42; the default -1 comes back
    // only when there is no number or no value at all.
    EXPECT_EQ(dorv_option_getint(row.o, -1), row.asint);
    EXPECT_EQ(dorv_option_getint64(row.o, -1), row.asint64);
    EXPECT_EQ(dorv_option_gettime(row.o, -1), static_cast<time_t>(row.asint64));
    EXPECT_EQ(text_of(row.o), row.text);
    // The rows own their options, and this is the last use of each one.
    dorv_option_free(row.o);
  }
}

// Deleting treats options by state: a NEW one leaves the set at once, while a SAVED one stays with
// a deletion mark, so that the store can still be told to remove it.
TEST_F(Dorv, DeleteRemovesNewAndMarksStored) {
  Set s;
  dorv_option_add(s.get(), 16, "saved");
  dorv_option_add(s.get(), 2, "other");
  dorv_option_add(s.get(), 16, "new");
  dorv_option_add(s.get(), 8, "last");
  // Only the first of the two options with key 16 becomes SAVED; the one in slot 2 remains NEW.
  s.oh.options[0]->state = DORV_STATE_SAVED;
  // Before the call the slots hold keys 16, 2, 16, 8. Slot 0 is marked, slot 2 is freed and the
  // last option, key 8, moves into it, leaving 16, 2, 8. Callers cannot rely on slot order after a
  // delete.
  dorv_option_delete(s.get(), 16);
  ASSERT_EQ(s.oh.noptions, 3);
  EXPECT_EQ(text_of(s.oh.options[1]), "other");       // kept its slot
  EXPECT_EQ(text_of(s.oh.options[2]), "last");        // moved into the freed slot
  EXPECT_EQ(dorv_option_get0(s.get(), 16), nullptr);  // nothing live
  dorv_option_t *gone = dorv_oh_get_deleted(s.get(), 16);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->state, DORV_STATE_SAVED);
  // The last argument 1 lets dorv_option_getraw return deleted options too, which dorv_option_get0
  // skips.
  EXPECT_EQ(dorv_option_getraw(s.get(), 16, 1), gone);

  // Replacing revives the stored option in place: the store updates rather than adds.
  dorv_option_replace(s.get(), 16, "again");
  // Comparing pointers shows that the marked object itself came back and no second option was
  // added.
  EXPECT_EQ(dorv_option_get0(s.get(), 16), gone);
  EXPECT_EQ(gone->state, DORV_STATE_UPDATED);
  EXPECT_EQ(s.oh.noptions, 3);
  dorv_option_replace(s.get(), 16, nullptr);  // a missing text deletes
  EXPECT_EQ(dorv_oh_get(s.get(), 16), nullptr);

  // Two NEW options of a key next to each other at the end are both removed.
  dorv_option_add(s.get(), 9, "a");
  dorv_option_add(s.get(), 9, "b");
  // The options sit in slots 3 and 4. Removing slot 3 moves the last option, "b", into it, so the
  // search has to look at the same slot again before it goes on.
  dorv_option_delete(s.get(), 9);
  // Three, not two: the option with key 16 was UPDATED when it was deleted, so it is still there
  // with its mark.
  EXPECT_EQ(s.oh.noptions, 3);
  dorv_option_delete(s.get(), 0);  // does nothing
  EXPECT_EQ(s.oh.noptions, 3);
}

// A set grows when an addition would use its last free slot, so there is always at least one spare
// slot after an add.
TEST_F(Dorv, SetsGrowBeforeTheyFill) {
  Set s(2);
  // Asking for 2 yields the minimum of 8.
  EXPECT_EQ(s.oh.maxoptions, 8);
  std::vector<int> capacities;
  for (int i = 1; i <= 14; i++) {
    dorv_option_addint(s.get(), i, i);
    // Entry i - 1 holds the capacity after the i-th addition, hence index 6 for the seventh.
    capacities.push_back(s.oh.maxoptions);
  }
  EXPECT_EQ(capacities[6], 8);    // seven fit
  EXPECT_EQ(capacities[7], 14);   // the eighth grows by 8 / 2 + 2
  EXPECT_EQ(capacities[12], 14);  // thirteen fit
  EXPECT_EQ(capacities[13], 23);  // the fourteenth grows by 14 / 2 + 2
  EXPECT_EQ(dorv_oh_getint(s.get(), 14, 0), 14);

  dorv_option_addint(s.get(), 0, 1);  // keys of 0 or less are never added
  dorv_option_add(s.get(), -3, "x");
  dorv_oh_add0(s.get(), dorv_option_create_int(0, 1));
  EXPECT_EQ(s.oh.noptions, 14);
  EXPECT_EQ(dorv_options_alloc(-1), nullptr);
}

// A custom option packs name and value into one text: a byte with the name's length, the name, the
// value. The = itself is not stored, so "a=b c" becomes 01, "a", "b c".
TEST_F(Dorv, CustomOptions) {
  struct {
    const char *text;
    bool made;
    // The expected texts are split after the length byte because a hexadecimal escape takes every
    // hex digit that follows: "\x01ab" would be read as one escape. The empty name needs an
    // explicit length as its text starts with a NUL.
    std::string stored;  // the option's text: length byte, name, value
    const char *why;
  } table[] = {
      {"a=b c", true,
       std::string("\x01"
                   "ab c"),
       "name and value"},
      {"=x", false, "", "two bytes are too few"},
      {"=xy", true,
       std::string("\x00"
                   "xy",
                   3),
       "an empty name"},
      {"ab=", true,
       std::string("\x02"
                   "ab"),
       "an empty value"},
      {"abc", false, "", "no ="},
      {"ab", false, "", "too short"},
      {"k=v=w", true,
       std::string("\x01"
                   "kv=w"),
       "the first = divides"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    dorv_option_t *o = dorv_option_create_custom_option(row.text, -1);
    ASSERT_EQ(o != nullptr, row.made);
    // A refused text gives null and leaves nothing to free.
    if (!o) continue;
    EXPECT_EQ(o->key, DORV_CUSTOM_OPTION);
    EXPECT_EQ(text_of(o), row.stored);
    dorv_option_free(o);
  }

  dorv_option_t *o = dorv_option_create_custom_option("note=b c&d", -1);
  // The form flag writes name=value with the value URL-encoded, a blank as + and & as %26. Adding
  // the MIME flag switches to "name: value" with the value as it is.
  EXPECT_EQ(printed(o, DORV_FLAG_CUSTOM_OPTION), "note=b+c%26d");
  EXPECT_EQ(printed(o, DORV_FLAG_CUSTOM_OPTION | DORV_FLAG_CUSTOM_OPTION_FOR_MIME), "note: b c&d");
  EXPECT_EQ(printed(o, 0), std::string("\x04note"
                                       "b c&d"));  // the stored form
  // Hexadecimal covers the stored form, so the length byte 04 comes first, then "note" and the
  // value.
  EXPECT_EQ(printed(o, DORV_FLAG_HEX), "046E6F74656220632664");
  dorv_option_free(o);

  // A name of 300 bytes keeps 300 % 255 = 45 of them.
  const std::string longname(300, 'n');
  o = dorv_option_create_custom_option((longname + "=v").c_str(), -1);
  // The length has to fit into one byte: 300 - 255 = 45, which is 2D in hexadecimal, and only 45
  // bytes of the name go with it.
  EXPECT_EQ(text_of(o), std::string(1, '\x2d') + std::string(45, 'n') + "v");
  dorv_option_free(o);

  // A length byte from outside that runs past the text reads as the bytes there and no value.
  o = dorv_option_create_string(DORV_CUSTOM_OPTION,
                                "\x09"
                                "abc",
                                -1);
  const char *name = nullptr, *value = nullptr;
  // Starting at -1 shows that the call really writes both lengths, including the 0 for the value.
  int namelen = -1, valuelen = -1;
  ASSERT_EQ(dorv_option_custom_get(o, &name, &namelen, &value, &valuelen), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(namelen)), "abc");
  EXPECT_EQ(valuelen, 0);
  EXPECT_EQ(printed(o, DORV_FLAG_CUSTOM_OPTION), "abc=");
  dorv_option_setstring(o, "", 0);  // not even a length byte
  EXPECT_EQ(printed(o, DORV_FLAG_CUSTOM_OPTION), "=");
  dorv_option_free(o);

  // Adding key 199 builds the custom option; replacing it goes by name.
  Set s;
  dorv_option_add(s.get(), DORV_CUSTOM_OPTION, "a=1");
  dorv_option_add(s.get(), DORV_CUSTOM_OPTION, "b=2");
  dorv_option_add(s.get(), DORV_CUSTOM_OPTION, "no pair");
  // The replacement compares names, not only the key: b=3 overwrites b=2 and leaves a=1 alone,
  // while c=4 finds no partner and is appended. With "no pair" refused, three options remain.
  dorv_option_replace2(s.get(), DORV_CUSTOM_OPTION, "b=3", -1);
  dorv_option_replace2(s.get(), DORV_CUSTOM_OPTION, "c=4", -1);
  ASSERT_EQ(s.oh.noptions, 3);
  EXPECT_EQ(printed(s.oh.options[0], DORV_FLAG_CUSTOM_OPTION), "a=1");
  EXPECT_EQ(printed(s.oh.options[1], DORV_FLAG_CUSTOM_OPTION), "b=3");
  EXPECT_EQ(printed(s.oh.options[2], DORV_FLAG_CUSTOM_OPTION), "c=4");
}

TEST_F(Dorv, PrintForms) {
  // The byte E9 lies outside ASCII, so each encoding has to show how it treats such bytes: as E9,
  // %E9 or the character reference &#xE9;.
  dorv_option_t *o = dorv_option_create_string(2, "a b<&>\xe9", -1);
  EXPECT_EQ(printed(o, DORV_FLAG_HEX), "6120623C263EE9");
  EXPECT_EQ(printed(o, DORV_FLAG_URLENCODED), "a+b%3C%26%3E%E9");
  EXPECT_EQ(printed(o, DORV_FLAG_CDATAENCODED), "a b&lt;&amp;&gt;&#xE9;");
  EXPECT_EQ(printed(o, DORV_FLAG_HEX | DORV_FLAG_URLENCODED), "6120623C263EE9");  // first wins
  dorv_option_setdeleted(o, 1);
  // A deleted option prints as nothing, though its value is still in memory.
  EXPECT_EQ(printed(o, 0), "");
  dorv_option_free(o);
}

// Checks the one-line form for logs: NAME:value pairs parted by single blanks, with the passwords
// and the authentication code shown as ***.
TEST_F(Dorv, LogFormMasksSecrets) {
  Set s;
  dorv_option_add(s.get(), DORV_KEY_USERNAME, "u");
  dorv_option_add(s.get(), DORV_KEY_PASSWORD, "secret");
  dorv_option_add(s.get(), DORV_KEY_NEWPASSWORD, "secret2");
  dorv_option_add(s.get(), DORV_KEY_AUTHCODE, "1234");
  // Two bytes, A and a NUL. The key is in the binary list below, so they appear as 4100 and the
  // NUL cannot end the log line.
  dorv_option_add2(s.get(), DORV_KEY_MESSAGE, "A\0", 2);
  dorv_option_add(s.get(), 250, "x");  // no name: "?" and the key, value in hexadecimal
  dorv_option_add(s.get(), DORV_CUSTOM_OPTION, "k=a b");
  dorv_option_addint(s.get(), DORV_KEY_RETCODE, 0);
  dorv_option_add(s.get(), DORV_KEY_SOURCEADDR, "deleted");
  // Sets the flag directly, because dorv_option_delete would take a NEW option out of the set and
  // leave nothing to skip.
  s.oh.options[s.oh.noptions - 1]->flags |= DORV_OPTION_DELETED;
  // The list of keys to print in hexadecimal ends with -1.
  const int binary[] = {DORV_KEY_MESSAGE, -1};
  kyt::Vbuf out;
  dorv_print(s.get(), out.get(), nullptr, binary);
  EXPECT_EQ(out.str(),
            "USERNAME:u PASSWORD:*** NEWPASSWORD:*** AUTHCODE:*** MESSAGE:4100 ?250:78 "
            "CUSTOM_OPTION:k=a+b RETCODE:0");

  kyt::Vbuf pair;
  // The calls append to the same buffer, each putting a blank before its pair when something is
  // already there.
  dorv_print_int(pair.get(), 17, DORV_KEY_ID, nullptr);
  // Masking goes by key, so a password passed as an integer is hidden as well.
  dorv_print_int(pair.get(), 42, DORV_KEY_PASSWORD, nullptr);
  kyt::Vbuf value("p w");
  dorv_print_vbuf(pair.get(), value.get(), DORV_KEY_NEWPASSWORD, nullptr, 0);
  dorv_print_vbuf(pair.get(), value.get(), DORV_KEY_NOTE, nullptr, 0);
  dorv_print_vbuf(pair.get(), value.get(), DORV_KEY_NOTE, nullptr, DORV_FLAG_HEX);
  kyt::Vbuf empty;
  dorv_print_vbuf(pair.get(), empty.get(), DORV_KEY_NOTE, nullptr, 0);  // nothing
  EXPECT_EQ(pair.str(), "ID:17 PASSWORD:*** NEWPASSWORD:*** NOTE:p w NOTE:702077");
}

TEST_F(Dorv, SetOperations) {
  Set s;
  dorv_option_add(s.get(), 8, "dest");
  dorv_option_addint(s.get(), 40, 3);
  dorv_option_add(s.get(), 2, "src");
  dorv_option_add(s.get(), 221, "x1");
  dorv_option_add(s.get(), 221, "x2");
  dorv_option_add(s.get(), 5, "gone");
  // Marked by hand so that the option stays in slot 5; the copy, the duplicate and the saving
  // below each treat it differently.
  s.oh.options[5]->flags |= DORV_OPTION_DELETED;

  // With PBUF_NOFREE, freeing the list leaves the texts it points to alone.
  pbuf_t *list = pbuf_create(4, 0, PBUF_NOFREE);
  dorv_option_getpbuf(s.get(), 221, list);
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(list, 1)), "x2");
  pbuf_free(list);

  Set copy;
  dorv_oh_copy("17", s.get(), copy.get());
  // Five live options plus the new ID make six; the duplicate below also has six, but there it is
  // five live ones and the deleted one.
  ASSERT_EQ(copy.oh.noptions, 6);  // ID first, the deleted option left out
  EXPECT_STREQ(dorv_oh_get(copy.get(), 1), "17");

  dorv_oh_t *dup = dorv_oh_duplicate(s.get());
  ASSERT_EQ(dup->noptions, 6);  // deleted options too
  // Has to be checked before the sort, which moves key 5 from slot 5 to slot 1.
  EXPECT_TRUE(dorv_option_isdeleted(dup->options[5]));
  dorv_oh_sort(dup);
  std::vector<int> keys;
  for (int i = 0; i < dup->noptions; i++) keys.push_back(dup->options[i]->key);
  // Ascending by key, with both options of key 221 kept.
  EXPECT_EQ(keys, (std::vector<int>{2, 5, 8, 40, 221, 221}));
  dorv_oh_free_ptr(&dup);
  EXPECT_EQ(dup, nullptr);

  dorv_oh_saved(s.get());
  EXPECT_EQ(s.oh.options[0]->state, DORV_STATE_SAVED);
  EXPECT_EQ(s.oh.options[5]->state, DORV_STATE_NEW);  // deleted ones are left alone

  // replace0 keeps the option object in the set and takes over the new one's content.
  dorv_option_t *held = dorv_option_get0(s.get(), 40);
  // The new option is handed over and not freed here. A text of 26 bytes followed by one of 5
  // shows that the content is replaced in both directions, with no tail of the longer text left.
  dorv_oh_replace0(s.get(), dorv_option_create_string(40, "a text longer than sixteen", -1));
  EXPECT_EQ(dorv_option_get0(s.get(), 40), held);
  EXPECT_EQ(text_of(held), "a text longer than sixteen");
  dorv_oh_replace0(s.get(), dorv_option_create_string(40, "short", -1));
  EXPECT_EQ(text_of(held), "short");
  dorv_oh_replace0(s.get(), dorv_option_create_int(41, 1));  // appended
  EXPECT_EQ(dorv_oh_getint(s.get(), 41, 0), 1);
  // The value exceeds an int, so the replacement must widen what was stored as the integer 1.
  dorv_option_replaceint64(s.get(), 41, 5000000000LL);
  EXPECT_EQ(dorv_oh_getint64(s.get(), 41, 0), 5000000000LL);
  dorv_option_replacetime(s.get(), 42, 77);
  EXPECT_EQ(dorv_oh_gettime(s.get(), 42, 0), 77);

  // Starts as null; the first addition creates the list.
  pbuf_t *owned = nullptr;
  dorv_option_add2pbuf(&owned, 16, "one");
  dorv_option_add2pbuf(&owned, 16, nullptr);  // ignored
  dorv_option_add2pbuf2(&owned, 16, "tw\0o", 4);
  ASSERT_EQ(pbuf_size(owned), 2);
  EXPECT_EQ(text_of(static_cast<dorv_option_t *>(pbuf_getat(owned, 1))), std::string("tw\0o", 4));
  pbuf_free(owned);

  // Missing sets and options are accepted everywhere.
  dorv_option_add(nullptr, 1, "x");
  dorv_option_delete(nullptr, 1);
  dorv_oh_sort(nullptr);
  EXPECT_EQ(dorv_oh_getint(nullptr, 1, 5), 5);
  EXPECT_EQ(dorv_oh_duplicate(nullptr), nullptr);
  EXPECT_EQ(dorv_option_dup(nullptr), nullptr);
}

// Status names match in any case, and a text counts as a number only if all of it is one: "4x"
// gives 0, although dorv_option_getint reads 42 from " 42abc".
TEST_F(Dorv, StatusAndOperationNames) {
  struct {
    const char *text;
    int status;
  } statuses[] = {{"delivered", 1}, {"DELIVERED", 1}, {"Unknown", 11}, {"42", 42},
                  {"", 0},          {"4x", 0},        {"relayed", 10}};
  for (const auto &row : statuses) EXPECT_EQ(dorv_getstatus(row.text), row.status) << row.text;
  EXPECT_EQ(dorv_getstatus(nullptr), DORV_STATUS_UNKNOWN);
  EXPECT_STREQ(dorv_getstatusstr(3), "FAILED");
  EXPECT_STREQ(dorv_getstatusstr(0), "UNKNOWN");
  // Numbers outside the known range fall back to UNKNOWN, which is also the name for 0.
  EXPECT_STREQ(dorv_getstatusstr(12), "UNKNOWN");

  // A response is its request plus 100, so 1 LOGON answers as 101. Gaps carry over: 15 has no name
  // and neither has 115, and 100 is no response to an operation 0.
  struct {
    int op;
    const char *name;
  } ops[] = {
      {1, "LOGON"},    {101, "LOGON_RESP"},      {14, "GETROUTELOG"},   {15, "UNKNOWN"},
      {19, "UNKNOWN"}, {20, "PBCREATE"},         {38, "GETQUORIXINFO"}, {138, "GETQUORIXINFO_RESP"},
      {39, "UNKNOWN"}, {100, "UNKNOWN"},         {115, "UNKNOWN"},      {0, "UNKNOWN"},
      {-1, "UNKNOWN"}, {102, "SENDMESSAGE_RESP"}};
  for (const auto &row : ops) EXPECT_STREQ(dorv_opname(row.op), row.name) << row.op;
}

TEST_F(Dorv, LogTableMaps) {
  // Table names are found in any case, and the entry gives back its own spelling.
  const tableinfo_t *c = tableinfo_find("connectorlog");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "CONNECTORLOG");
  EXPECT_STREQ(c->idname, "logid");
  const tableinfo_t *f = tableinfo_find("FilterLog");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(tableinfo_find("routelog"), nullptr);
  // The column list has no stored count; an entry with key 0 ends it.
  int n = 0;
  while (c->dbcols[n].key) n++;
  EXPECT_EQ(n, 33);
  n = 0;
  while (f->dbcols[n].key) n++;
  EXPECT_EQ(n, 24);
  // The same key may have another type in each table: ID is 64 bits wide in the connector log and
  // an int in the filter log, so the type must be looked up per table.
  EXPECT_EQ(tableinfo_findcol(c, DORV_KEY_ID)->valuetype, DORV_TYPE_INT64);
  EXPECT_EQ(tableinfo_findcol(f, DORV_KEY_ID)->valuetype, DORV_TYPE_INT);
  EXPECT_EQ(tableinfo_findcol(c, DORV_KEY_SCTS)->valuetype, DORV_TYPE_TIME);
  EXPECT_EQ(tableinfo_findcol(c, DORV_KEY_STATUS), nullptr);  // only the filter log has it
  EXPECT_EQ(tableinfo_findcol(f, DORV_KEY_STATUS)->valuetype, DORV_TYPE_INT);
  EXPECT_EQ(tableinfo_findcol(nullptr, 1), nullptr);
}

}  // namespace
