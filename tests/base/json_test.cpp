#include "base/json.h"

#include <gtest/gtest.h>

#include "base/base64.h"

#include <memory>
#include <sstream>

namespace qv::json {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto JsonFields() { return std::tuple{F("name", &Inner::Name)}; }
};

struct Sample {
  std::string Text;
  std::optional<std::int64_t> Count;
  std::int64_t Plain = 0;
  std::int32_t Small = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::vector<Inner> Items;
  std::optional<Bytes> Data;
  std::string Skip;
  std::int64_t SkipNum = 0;
  std::optional<std::int64_t> SkipOpt;
  Raw Extra;

  static constexpr auto JsonFields() {
    return std::tuple{F("text", &Sample::Text),         F("count", &Sample::Count),
                      F("plain", &Sample::Plain),       F("small", &Sample::Small),
                      F("flag", &Sample::Flag),         F("note", &Sample::Note),
                      F("items", &Sample::Items),       F("data", &Sample::Data),
                      OmitEmpty("skip", &Sample::Skip), OmitEmpty("skipNum", &Sample::SkipNum),
                      OmitEmpty("skipOpt", &Sample::SkipOpt), F("extra", &Sample::Extra)};
  }
};

TEST(JsonWrite, EscapesTextByTheWireRules) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\x7f", "\"\x7f\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                          // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(JsonWrite, RecordInDeclarationOrderWithEmptyRules) {
  Sample s;
  EXPECT_EQ(Encode(s),
            R"({"text":"","count":null,"plain":0,"small":0,"flag":false,"note":null,"items":[],)"
            R"("data":null,"extra":null})");
  s.Text = "x";
  s.Count = 0;  // present, so written even as zero
  s.Plain = -7;
  s.Flag = true;
  s.Note = "n";
  s.Items = {{"a"}, {"b"}};
  s.Data = Bytes{{'h', 'i', '!', '?'}};
  s.Skip = "s";
  s.SkipNum = 3;
  s.SkipOpt = 0;  // left out only when absent
  s.Extra = Raw{R"({"k":[1,2]})"};
  EXPECT_EQ(Encode(s),
            R"({"text":"x","count":0,"plain":-7,"small":0,"flag":true,"note":"n",)"
            R"("items":[{"name":"a"},{"name":"b"}],"data":"aGkhPw==","skip":"s","skipNum":3,)"
            R"("skipOpt":0,"extra":{"k":[1,2]}})");
  s.Data = Bytes{};
  EXPECT_NE(Encode(s).find(R"("data":"")"), std::string::npos);
}

TEST(JsonWrite, IndentedForm) {
  struct Manifest {
    std::string Name;
    std::vector<std::string> List;
    std::vector<std::string> Empty;
    static constexpr auto JsonFields() {
      return std::tuple{F("name", &Manifest::Name), F("list", &Manifest::List),
                        F("empty", &Manifest::Empty)};
    }
  };
  EXPECT_EQ(EncodeIndented(Manifest{"a&b", {"x", "y"}, {}}),
            "{\n  \"name\": \"a\\u0026b\",\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n"
            "  \"empty\": []\n}");
}

TEST(JsonRead, KeysMatchExactlyThenIgnoringCase) {
  Sample s;
  ASSERT_TRUE(DecodeText(R"({"TEXT":"a","Count":5,"unknown":{"x":1},"PLAIN":2})", s).ok());
  EXPECT_EQ(s.Text, "a");
  EXPECT_EQ(s.Count, 5);
  EXPECT_EQ(s.Plain, 2);

  struct TwoKeys {
    std::string Lower, Upper;
    static constexpr auto JsonFields() {
      return std::tuple{F("key", &TwoKeys::Lower), F("KEY", &TwoKeys::Upper)};
    }
  } t;
  ASSERT_TRUE(DecodeText(R"({"KEY":"u","Key":"first-fold"})", t).ok());
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "first-fold");
  Inner kelvin;
  ASSERT_TRUE(DecodeText("{\"NAME\":\"x\"}", kelvin).ok());
  EXPECT_EQ(kelvin.Name, "x");
}

TEST(JsonRead, NullClearsOptionalsAndKeepsPlainMembers) {
  Sample s;
  s.Text = "keep";
  s.Plain = 9;
  s.Count = 4;
  s.Note = "gone";
  ASSERT_TRUE(DecodeText(R"({"text":null,"plain":null,"count":null,"note":null,"extra":null})", s)
                  .ok());
  EXPECT_EQ(s.Text, "keep");
  EXPECT_EQ(s.Plain, 9);
  EXPECT_FALSE(s.Count.has_value());
  EXPECT_FALSE(s.Note.has_value());
  EXPECT_EQ(s.Extra.text, "null");
  Sample absent;
  ASSERT_TRUE(DecodeText("{}", absent).ok());
  EXPECT_EQ(absent.Extra.text, "");
  ASSERT_TRUE(DecodeText("null", absent).ok());
}

TEST(JsonRead, TypeErrorsNameKeyAndTypeWhileOtherMembersFill) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"count":"5"})", "cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e2})", "cannot unmarshal number 100.0 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"small":2147483648})",
       "cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"flag":1})", "cannot unmarshal number 1 into field flag of type bool"},
      {R"({"text":true})", "cannot unmarshal bool into field text of type string"},
      {R"({"items":{}})", "cannot unmarshal object into field items of type array"},
      {R"({"items":[{"name":3}]})", "cannot unmarshal number 3 into field items.name of type string"},
      {R"({"data":"@@"})", "illegal base64 data at input byte 0"},
      {R"([1])", "cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeText(c.in, s).message(), c.err) << c.in;
  }
  Sample s;
  Error e = DecodeText(R"({"count":"x","plain":"y","text":"filled","small":-2147483648})", s);
  EXPECT_EQ(e.message(), "cannot unmarshal string into field count of type int64");
  EXPECT_EQ(s.Text, "filled");
  EXPECT_EQ(s.Small, -2147483648);
  EXPECT_FALSE(s.Count.has_value());
}

TEST(JsonRead, MalformedTextSetsNothing) {
  Sample s;
  Error e = DecodeText(R"({"text":"a","plain":})", s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("invalid JSON at byte ", 0), 0u) << e.message();
  EXPECT_EQ(s.Text, "");
  EXPECT_EQ(DecodeText("", s).message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeText(R"({"text":"a")", s).message(), "unexpected end of JSON input");
  EXPECT_FALSE(DecodeText(R"({"text":"a"} x)", s).ok());  // one whole value only
  EXPECT_EQ(s.Text, "");
}

TEST(JsonRead, InputEdges) {
  // A byte-order mark is not JSON; text that is not UTF-8 and escapes of
  // unpaired surrogates make the text malformed.
  const std::string bom = "\xEF\xBB\xBF{\"text\":\"a\"}";
  Sample s;
  EXPECT_EQ(DecodeText(bom, s).message(), "invalid JSON at byte 1: byte-order mark is not JSON");
  std::istringstream bom_in(bom);
  EXPECT_EQ(DecodeStream(bom_in, s).message(),
            "invalid JSON at byte 1: byte-order mark is not JSON");
  for (const char* bad : {"{\"text\":\"a\xff\"}", "{\"text\":\"\xc3(\"}",
                          R"({"text":"\ud800"})", R"({"text":"\udc00x"})",
                          R"({"text":"\ud800\u0041"})"}) {
    const Error e = DecodeText(bad, s);
    EXPECT_EQ(e.message().rfind("invalid JSON at byte ", 0), 0u) << bad << ": " << e.message();
  }
  EXPECT_EQ(s.Text, "");
  ASSERT_TRUE(DecodeText(R"({"text":"a","text":"b"})", s).ok());  // a repeated key: the last value
  EXPECT_EQ(s.Text, "b");
  ASSERT_TRUE(DecodeText(R"({"text":"\ud83d\ude00"})", s).ok());  // a pair is one character
  EXPECT_EQ(s.Text, "\xf0\x9f\x98\x80");

  // The offending token is cut in the error text, however long it is.
  const std::string huge = "{\"text\":\"" + std::string(1 << 20, 'a') + "\n\"}";
  const Error e = DecodeText(huge, s);
  EXPECT_EQ(e.message().rfind("invalid JSON at byte ", 0), 0u);
  EXPECT_LT(e.message().size(), 300u) << e.message().substr(0, 400);
  EXPECT_NE(e.message().find(" bytes)"), std::string::npos) << e.message();
}

TEST(JsonRead, StreamStopsAfterOneValue) {
  Sample s;
  std::istringstream in(R"({"text":"a"} trailing garbage)");
  ASSERT_TRUE(DecodeStream(in, s).ok());
  EXPECT_EQ(s.Text, "a");
  std::istringstream cut(R"({"text":"a)");
  EXPECT_EQ(DecodeStream(cut, s).message(), "unexpected EOF");
  std::istringstream empty("");
  EXPECT_EQ(DecodeStream(empty, s).message(), "unexpected EOF");
}

// Long strings take a path of their own through the stream reader (they are
// held outside the parser); what it makes of any text is what the whole-text
// reader makes of it, errors included.
TEST(JsonRead, LongStringsReadAsAnyOther) {
  const std::string big(200000, 'A');
  const std::string plain = big.substr(0, 70000) + "+/=" + big.substr(0, 70000);
  const std::vector<std::string> texts = {
      R"({"text":")" + plain + R"(","note":"x"})",
      R"({"text":")" + big + R"(A","note":")" + big + R"("})",  // an escape at the end
      R"({"text":")" + big + "Ã©" + R"("})",                     // UTF-8 after the plain part
      R"({")" + big + R"(":1,"text":")" + big.substr(0, 65535) + R"("})",  // a long key; one just short
      R"({"items":[{"name":")" + big + R"("},{"name":")" + big + R"("}]})",
      // Malformed: at, after and inside long literals.
      R"({"text" ")" + big + R"("})",
      R"({"text":")" + big + R"(" x})",
      R"({"text":")" + big + R"(","note":tru})",
      R"({"text":")" + big + R"(","note":""x})",
      R"({"text":")" + big + R"(",)" + R"("note":"\q"})",
      R"([")" + big + R"(",")" + big + R"(",])",
      R"({"text":")" + big + "" + R"("})",
      R"({"text":")" + big + "ÿ" + R"("})",
  };
  for (const auto& text : texts) {
    Sample whole, streamed;
    const Error a = DecodeText(text, whole);
    std::istringstream in(text);
    Value v;
    const Error b = ParseStream(in, v, text.size());
    if (b.ok()) {
      EXPECT_TRUE(FillTaking(v, streamed).ok());
    }
    EXPECT_EQ(a.message(), b.message()) << text.substr(0, 20);
    EXPECT_TRUE(whole.Text == streamed.Text) << text.substr(0, 20);
    EXPECT_TRUE(whole.Note == streamed.Note) << text.substr(0, 20);
    ASSERT_EQ(whole.Items.size(), streamed.Items.size());
    for (std::size_t i = 0; i < whole.Items.size(); ++i) EXPECT_TRUE(whole.Items[i].Name == streamed.Items[i].Name);
  }
  EXPECT_EQ(DecodeText(texts[0], *std::make_unique<Sample>()).message(), "");
  // The input ending inside a long literal, with or without a size hint.
  for (std::size_t hint : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 30}) {
    std::istringstream cut(R"({"text":")" + big);
    Value v;
    EXPECT_EQ(ParseStream(cut, v, hint).message(), "unexpected EOF");
  }
}

// Room set aside for long literals comes from one budget for the whole
// input: many of them in one frame do not each set aside the rest of it.
TEST(JsonRead, ManyLongStringsSetAsideNoMoreThanTheInput) {
  std::string text = "[";
  for (int i = 0; i < 100; ++i) text += std::string(i ? "," : "") + "\"" + std::string(70000, 'a' + i % 26) + "\"";
  text += "]";
  std::istringstream in(text);
  Value v;
  ASSERT_TRUE(ParseStream(in, v, text.size()).ok());
  ASSERT_EQ(v.size(), 100u);
  std::size_t room = 0;
  for (const auto& item : v) {
    ASSERT_EQ(item.get_ref<const std::string&>().size(), 70000u);
    room += item.get_ref<const std::string&>().capacity();
  }
  EXPECT_LT(room, 3 * text.size());
}

// A long string that the stream reader is told to keep as bytes reads as the
// same text, with the same errors at the same places; it is held as bytes
// exactly when the strict decoder takes its text.
TEST(JsonRead, StringsKeptAsBytesReadAsText) {
  const KeptAsBytes keep = [](const std::vector<std::string>& keys) {
    return (keys.size() == 1 && (keys[0] == "text" || keys[0] == "data")) ||
           (keys.size() == 2 && keys[0] == "extra" && keys[1] == "doc");
  };
  auto encoded = [](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    return base64::Encode(b.data(), b.size());
  };
  const std::string whole = encoded(99999);  // no padding
  const std::string head = whole.substr(0, 80000), tail = whole.substr(80001);
  const std::vector<std::string> values = {
      whole, encoded(100000), encoded(100001),  // padded with "==" and "="
      whole + "AQ==", whole + "ABE=",           // the last group's unused bits 0
      whole + "AB==", whole + "ABC=",           // ... and not
      whole + "A", whole + "AB", whole + "AB=", whole + "A===", whole + "AB==A", whole + "====",
      head + "=" + tail, head + "-" + tail, "-" + whole,
      // Padding where holding starts (64 KiB), with the unused bits 0 and not.
      whole.substr(0, 65532) + "AQ==", whole.substr(0, 65532) + "AB==", whole.substr(0, 65532) + "AQ==A",
      head + "\\/" + tail,  // an escape: the parser's, and then strict base64
      head + "\\u0041" + tail, whole + "\xc3\xa9", whole + "\t",
  };
  for (const auto& value : values) {
    const std::string texts[] = {
        R"({"text":")" + value + R"(","note":"x"})",
        R"({"items":[{"name":")" + value + R"("}],"extra":{"doc":")" + value + R"(","n":[1]},"data":")" + value +
            R"("})",
        R"({"text":")" + value + R"(" x})",
        R"({"text":")" + value + R"(","note":tru})",
    };
    for (const auto& text : texts) {
      Sample expected, got;
      const Error a = DecodeText(text, expected);
      std::istringstream in(text);
      Value v;
      const Error b = ParseStream(in, v, text.size(), keep);
      if (b.ok()) {
        if (v.contains("text")) {
          EXPECT_EQ(v["text"].is_binary(), base64::Decode(value).ok()) << value.substr(value.size() - 8);
        }
        EXPECT_EQ(FillTaking(v, got).message(), a.message());
      } else {
        EXPECT_EQ(b.message(), a.message());
      }
      EXPECT_TRUE(expected.Text == got.Text) << text.substr(0, 20);
      EXPECT_TRUE(expected.Note == got.Note);
      EXPECT_TRUE(expected.Extra.text == got.Extra.text);
      EXPECT_TRUE(expected.Data == got.Data);
      ASSERT_EQ(expected.Items.size(), got.Items.size());
      for (std::size_t i = 0; i < got.Items.size(); ++i) EXPECT_TRUE(expected.Items[i].Name == got.Items[i].Name);
    }
    // The input ending inside the literal.
    std::istringstream cut(R"({"text":")" + value), cut_too(R"({"text":")" + value);
    Value v;
    EXPECT_EQ(ParseStream(cut, v, 0, keep).message(), ParseStream(cut_too, v, 0).message());
  }
}

TEST(JsonRead, NestingIsBounded) {
  Sample s;
  const std::string deep = "{\"extra\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(DecodeText(deep, s).message(), "exceeded max depth");
  std::istringstream in(deep);
  EXPECT_EQ(DecodeStream(in, s).message(), "exceeded max depth");
  const std::string fine = "{\"extra\":" + std::string(500, '[') + std::string(500, ']') + "}";
  ASSERT_TRUE(DecodeText(fine, s).ok());
  EXPECT_EQ(s.Extra.text.size(), 1000u);
}

TEST(JsonRead, RawKeepsTheValueText) {
  Sample s;
  ASSERT_TRUE(DecodeText(R"({"extra":{"b":[1,"x<"],"a":null}})", s).ok());
  EXPECT_EQ(s.Extra.text, R"({"b":[1,"x<"],"a":null})");
}

TEST(JsonRoundTrip, BytesSurviveBase64) {
  Sample s;
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.data.push_back(static_cast<std::uint8_t>(250 + i));
    s.Data = b;
    Sample back;
    ASSERT_TRUE(DecodeText(Encode(s), back).ok());
    EXPECT_EQ(back.Data, b);
  }
}

}  // namespace
}  // namespace qv::json
