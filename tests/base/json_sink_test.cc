/*
 * Checks that two sinks fed the same calls agree: one builds a document, which MarshalIndent then
 * prints, the other yields text directly. Each description takes a plain JSONSink&, so one
 * function drives both. Inside an object, a container's Begin call follows a Key, while Text and
 * the flag calls carry their name with them; array elements have none.
 */
#include "base/json_sink.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace azd {
namespace {

// Every shape the writer distinguishes: empty and filled containers at
// several depths, arrays of objects and of arrays, nulls, flags, and text
// that needs escapes, as a record's description calls a sink.
void DescribeSample(JSONSink& out) {
  out.BeginObject();
  out.Text("device id", "vm-1");
  out.Key("empty list");
  out.BeginArray();
  out.EndArray();
  out.Key("empty object");
  out.BeginObject();
  out.EndObject();
  out.NullableText("absent", std::nullopt);
  out.NullableText("present", std::string("x<y>&\"\\\n\x01\xff"));
  out.NullableFlag("unknown", std::nullopt);
  out.Flag("yes", true);
  out.Key("items");
  out.BeginArray();
  out.BeginObject();
  out.Text("name", "a");
  out.Key("inner");
  out.BeginArray();
  // An empty array as an element stays on one line as [], indented four tabs here.
  out.BeginArray();
  out.EndArray();
  out.String("s");
  out.Bool(false);
  out.Null();
  out.EndArray();
  out.EndObject();
  out.BeginObject();
  out.EndObject();
  out.EndArray();
  out.EndObject();
}

TEST(JSONSink, TextIsWhatTheWriterMakesOfTheDocument) {
  JSONDocumentSink document;
  DescribeSample(document);
  JSONTextSink text;
  DescribeSample(text);
  const std::string bytes = text.Take();
  EXPECT_EQ(bytes, MarshalIndent(document.Take()));
  // The literal pins the layout itself; the comparison above would still pass if both paths
  // changed in the same way.
  EXPECT_EQ(bytes,
            "{\n"
            "\t\"device id\": \"vm-1\",\n"
            "\t\"empty list\": [],\n"
            "\t\"empty object\": {},\n"
            "\t\"absent\": null,\n"
            "\t\"present\": \"x\\u003cy\\u003e\\u0026\\\"\\\\\\n\\u0001\\ufffd\",\n"
            "\t\"unknown\": null,\n"
            "\t\"yes\": true,\n"
            "\t\"items\": [\n"
            "\t\t{\n"
            "\t\t\t\"name\": \"a\",\n"
            "\t\t\t\"inner\": [\n"
            "\t\t\t\t[],\n"
            "\t\t\t\t\"s\",\n"
            "\t\t\t\tfalse,\n"
            "\t\t\t\tnull\n"
            "\t\t\t]\n"
            "\t\t},\n"
            "\t\t{}\n"
            "\t]\n"
            "}");
}

TEST(JSONSink, ScalarAndEmptyDocuments) {
  // Runs describe twice, so it must make the same calls each time, and returns the text for the
  // caller to check against a literal.
  const auto both = [](auto describe) {
    JSONDocumentSink document;
    describe(document);
    JSONTextSink text;
    describe(text);
    const std::string bytes = text.Take();
    EXPECT_EQ(bytes, MarshalIndent(document.Take()));
    return bytes;
  };
  EXPECT_EQ(both([](JSONSink& out) { out.String("top"); }), "\"top\"");
  EXPECT_EQ(both([](JSONSink& out) { out.Null(); }), "null");
  EXPECT_EQ(both([](JSONSink& out) {
              out.BeginObject();
              out.EndObject();
            }),
            "{}");
  EXPECT_EQ(both([](JSONSink& out) {
              out.BeginArray();
              out.Bool(true);
              out.EndArray();
            }),
            "[\n\ttrue\n]");
}

}  // namespace
}  // namespace azd
