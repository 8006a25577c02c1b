/*
 * Runs the client-state key wrapper against the real registry: opening keys, reading and writing
 * strings and DWORDs, and the error code that each failure gives. The fixture creates a key named
 * after the running test and keeps a cleanup object for it. Values are planted and read back with
 * the test helpers and not with the class under test, so that a mistake in reading cannot hide one
 * in writing. The read tests are table driven, each case giving raw bytes, a type and the expected
 * result.
 */
#include "registry/client_state_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// CTest runs each test in its own process, side by side: every test gets a
// client-state key of its own, and nothing the stub itself uses is touched.
std::wstring TestAppId() {
  // Valid only while a test is running, so this must be called from a fixture or a test body. The
  // names of a parameterised test contain slashes, which a registry key name may hold, as its
  // separator is the backslash.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return test::Widen(std::string("{cskt-") + info->test_suite_name() + "." + info->name() +
                     "}");
}

// Gives the text as the registry stores it, two bytes a unit: L"abc" becomes 6 bytes, or 8 with
// the terminator.
std::string Bytes(const std::wstring& text, bool terminated) {
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  if (terminated) bytes.append(2, '\0');
  return bytes;
}

class ClientStateKeyTest : public ::testing::Test {
 protected:
  ClientStateKeyTest() : cleanup_(HKEY_CURRENT_USER, test::ClientStatePath(app_id_)) {
    test::CreateRegistryKey(HKEY_CURRENT_USER, test::ClientStatePath(app_id_));
  }

  // RegSetValueExW counts a string's terminator in when the unit just past
  // the data is zero; a non-zero pad keeps unterminated data as given.
  void SetValue(const wchar_t* name, DWORD type, const std::string& data) {
    // The size passed below leaves out the pad, so it is seen in memory but not stored.
    const std::string padded = data + "\x7f\x7f";
    test::SetRegistryValue(HKEY_CURRENT_USER, test::ClientStatePath(app_id_), name, type,
                           padded.data(), static_cast<DWORD>(data.size()));
  }

  // The order of these members matters: kAppId points into app_id_ and cleanup_ is built from it,
  // so app_id_ must be declared, and so initialized, first.
  const std::wstring app_id_ = TestAppId();
  const wchar_t* const kAppId = app_id_.c_str();
  test::ScopedRegistryCleanup cleanup_;
};

TEST_F(ClientStateKeyTest, RootFollowsSystemLevel) {
  EXPECT_EQ(ClientStateRoot(true), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(ClientStateRoot(false), HKEY_CURRENT_USER);
}

TEST_F(ClientStateKeyTest, MissingKeyIsNotFoundAndNotCreated) {
  const std::wstring missing = app_id_ + L"-missing";
  ClientStateKey key;
  // Write access is asked for as well, to show that even such an open does not create the key.
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, missing.c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE),
            static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key.key, nullptr);
  EXPECT_FALSE(test::RegistryKeyExists(HKEY_CURRENT_USER, test::ClientStatePath(missing)));
}

TEST_F(ClientStateKeyTest, OverLongIdentifierFailsWithoutTouchingTheHeldKey) {
  ClientStateKey key;
  // A key is held first, so that its handle can be compared after the refused open.
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_QUERY_VALUE), 0u);
  const HKEY held = key.key;
  // 35 units of prefix + 225 = 260: one unit too many for the terminator.
  const std::wstring too_long(225, L'x');
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, too_long.c_str(), KEY_QUERY_VALUE),
            static_cast<uint32_t>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(key.key, held);
  // A root that is no key at all would fail inside the registry; 111 shows
  // the call never got there.
  EXPECT_EQ(key.Open(reinterpret_cast<HKEY>(0x1234), too_long.c_str(), KEY_QUERY_VALUE),
            static_cast<uint32_t>(ERROR_BUFFER_OVERFLOW));
  // Asking a live key for an absent value gives ERROR_FILE_NOT_FOUND; a closed handle would give a
  // different error.
  uint32_t value = 0;
  EXPECT_EQ(key.ReadDword(L"absent", &value), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND))
      << "the held key still works";
  // 224 units fit (259 in all): the open reaches the registry.
  const std::wstring longest(224, L'x');
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, longest.c_str(), KEY_QUERY_VALUE),
            static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  // The two failures differ in what they leave: an identifier that is too long is refused before
  // the held key is touched, while an open that reaches the registry has already closed it, even
  // if it then fails.
  EXPECT_EQ(key.key, nullptr) << "the old key is closed before a new open";
}

// HKLM\Software is redirected between the views; a key that exists only in
// the 64-bit view is not the client-state key.
TEST_F(ClientStateKeyTest, KeyOnlyInThe64BitViewIsNotFound) {
  // The test writes to both views of HKEY_LOCAL_MACHINE, which normally takes elevated rights, and
  // so it needs a cleanup for each view.
  const std::wstring path = test::ClientStatePath(kAppId);
  test::ScopedRegistryCleanup key64(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY);
  test::ScopedRegistryCleanup key32(HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY);
  test::CreateRegistryKey(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY);
  // Guards the premise: if both views showed the same key, the not-found check below would prove
  // nothing.
  ASSERT_FALSE(test::RegistryKeyExists(HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY));

  ClientStateKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kAppId, KEY_QUERY_VALUE),
            static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

  // The same open succeeds once the 32-bit view has the key, so the view alone caused the failure
  // above.
  test::CreateRegistryKey(HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY);
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kAppId, KEY_QUERY_VALUE), 0u);
}

struct ReadStringCase {
  std::string description;
  DWORD type = REG_SZ;
  std::string data;
  // Counted in wchar_t units with the terminator included, so 8 leaves room for seven characters.
  size_t capacity = 8;
  uint32_t result = 0;
  std::wstring text;  // checked when result is 0
};

class ReadStringTest : public ClientStateKeyTest,
                       public ::testing::WithParamInterface<ReadStringCase> {};

TEST_P(ReadStringTest, ReadsAsTheValueDeserves) {
  const ReadStringCase& c = GetParam();
  SetValue(L"value", c.type, c.data);
  ClientStateKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_QUERY_VALUE), 0u);

  // A sentinel behind the capacity proves nothing is written past it.
  std::vector<wchar_t> buffer(c.capacity + 1, L'#');
  EXPECT_EQ(key.ReadString(L"value", buffer.data(), c.capacity), c.result);
  EXPECT_EQ(buffer[c.capacity], L'#');
  // After an error the cases expect nothing of the text, only that the sentinel is intact.
  if (c.result == 0) EXPECT_EQ(std::wstring(buffer.data()), c.text);
}

// With a capacity of 8, seven units fit whether or not a terminator is stored, but eight
// unterminated units leave no room to add one and give ERROR_MORE_DATA. An odd last byte is
// dropped, so L"ab" plus one byte reads as L"ab" and a single byte as an empty string.
// REG_EXPAND_SZ is refused although its data would be a valid string.
const ReadStringCase kReadStringCases[] = {
    {"Terminated", REG_SZ, Bytes(L"abc", true), 8, 0, L"abc"},
    {"TerminatedFillsBuffer", REG_SZ, Bytes(L"abcdefg", true), 8, 0, L"abcdefg"},
    {"UnterminatedFillsBuffer", REG_SZ, Bytes(L"abcdefgh", false), 8, ERROR_MORE_DATA},
    {"UnterminatedOneShort", REG_SZ, Bytes(L"abcdefg", false), 8, 0, L"abcdefg"},
    {"OddByteCount", REG_SZ, Bytes(L"ab", false) + "c", 8, 0, L"ab"},
    {"ZeroBytes", REG_SZ, "", 8, 0, L""},
    {"OneByte", REG_SZ, "x", 8, 0, L""},
    {"LargerThanBuffer", REG_SZ, Bytes(L"abcdefghi", true), 8, ERROR_MORE_DATA},
    {"ExpandString", REG_EXPAND_SZ, Bytes(L"abc", true), 8, ERROR_NOT_SUPPORTED},
    {"Dword", REG_DWORD, std::string("\1\0\0\0", 4), 8, ERROR_NOT_SUPPORTED},
    {"MultiString", REG_MULTI_SZ, Bytes(L"a", true) + std::string(2, '\0'), 8,
     ERROR_NOT_SUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadStringTest, ::testing::ValuesIn(kReadStringCases),
                         [](const auto& info) { return info.param.description; });

TEST_F(ClientStateKeyTest, ReadStringOfMissingValueIsNotFound) {
  ClientStateKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_QUERY_VALUE), 0u);
  wchar_t buffer[8];
  EXPECT_EQ(key.ReadString(L"absent", buffer, 8), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

struct ReadDwordCase {
  std::string description;
  DWORD type = REG_DWORD;
  std::string data;
  uint32_t result = 0;
  uint32_t value = 0;  // checked when result is 0
};

class ReadDwordTest : public ClientStateKeyTest,
                      public ::testing::WithParamInterface<ReadDwordCase> {};

TEST_P(ReadDwordTest, ReadsAsTheValueDeserves) {
  const ReadDwordCase& c = GetParam();
  SetValue(L"value", c.type, c.data);
  ClientStateKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_QUERY_VALUE), 0u);
  // A recognisable start value makes a read that reports success without storing anything fail the
  // check below.
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(key.ReadDword(L"value", &value), c.result);
  if (c.result == 0) EXPECT_EQ(value, c.value);
}

// DWORDs are stored low byte first, so 78 56 34 12 reads as 0x12345678. A REG_DWORD of too few
// bytes gives ERROR_NO_DATA, and REG_QWORD gives ERROR_MORE_DATA, unlike the other foreign types
// here, which give ERROR_NOT_SUPPORTED. The explicit lengths keep zero bytes that would end a
// plain literal.
const ReadDwordCase kReadDwordCases[] = {
    {"FourBytes", REG_DWORD, std::string("\x78\x56\x34\x12", 4), 0, 0x12345678},
    {"TwoBytes", REG_DWORD, std::string("\1\0", 2), ERROR_NO_DATA},
    {"EmptyDword", REG_DWORD, "", ERROR_NO_DATA},
    {"Qword", REG_QWORD, std::string(8, '\1'), ERROR_MORE_DATA},
    {"BinaryOfFourBytes", REG_BINARY, std::string(4, '\1'), ERROR_NOT_SUPPORTED},
    {"BigEndianDword", REG_DWORD_BIG_ENDIAN, std::string(4, '\1'), ERROR_NOT_SUPPORTED},
    // The type is judged before the size.
    {"StringOfTwoBytes", REG_SZ, std::string("a\0", 2), ERROR_NOT_SUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadDwordTest, ::testing::ValuesIn(kReadDwordCases),
                         [](const auto& info) { return info.param.description; });

TEST_F(ClientStateKeyTest, ReadDwordOfMissingValueIsNotFound) {
  ClientStateKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_QUERY_VALUE), 0u);
  uint32_t value = 0;
  EXPECT_EQ(key.ReadDword(L"absent", &value), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ClientStateKeyTest, WritesStoreTypedValuesWithTerminator) {
  ClientStateKey key;
  // Opened for writing alone, which is enough for both write methods; the values are read back by
  // the helpers after Close.
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_SET_VALUE), 0u);
  EXPECT_EQ(key.WriteString(L"text", L"abcde"), 0u);
  EXPECT_EQ(key.WriteString(L"empty", L""), 0u);
  EXPECT_EQ(key.WriteDword(L"number", 0x80000001u), 0u);
  key.Close();
  EXPECT_EQ(key.key, nullptr);

  const std::wstring path = test::ClientStatePath(kAppId);
  auto text = test::GetRegistryValue(HKEY_CURRENT_USER, path, L"text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(text->data, Bytes(L"abcde", true)) << "five units store 12 bytes";
  auto empty = test::GetRegistryValue(HKEY_CURRENT_USER, path, L"empty");
  ASSERT_TRUE(empty);
  // An empty string is stored as its terminator, two bytes, and not as a value without data.
  EXPECT_EQ(empty->data, std::string(2, '\0'));
  EXPECT_EQ(test::GetRegistryDword(HKEY_CURRENT_USER, path, L"number"), 0x80000001u);
}

TEST_F(ClientStateKeyTest, KeyOpenedWithoutSetAccessRefusesWrites) {
  ClientStateKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kAppId, KEY_QUERY_VALUE), 0u);
  EXPECT_EQ(key.WriteDword(L"number", 1), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  // The refused write must not leave a value behind, so the helper looks for one independently of
  // the key object.
  EXPECT_FALSE(test::GetRegistryValue(HKEY_CURRENT_USER, test::ClientStatePath(kAppId),
                                      L"number"));
}

}  // namespace
