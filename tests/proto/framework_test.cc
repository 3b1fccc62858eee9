/*
 * Checks that the generated descriptors for orvane.proto and qarn.55000.56000.proto are registered
 * as the schemas lay them out. This covers message and enum order and counts, the qarn file's
 * import of orvane, and each Body extension's number and payload type together with its matching
 * MessageType value. Every type is looked up by full name in the generated pool, so a renamed,
 * reordered, missing or extra type fails here. It also checks defaults and required fields of Head
 * and WatchCallback, Body's wire handling of extensions and unknown fields, and EnumName's
 * fallback to the number.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "nameservice/node_content.h"
#include "proto/enums.h"
#include "orvane.pb.h"
#include "qarn.55000.56000.pb.h"

namespace agent {
namespace {

using google::protobuf::DescriptorPool;

// The generated pool holds every descriptor compiled into the binary, including those from the two
// included .pb.h files.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Each message's index must equal its position in the list. The file's message count must match,
// so an added message also fails. Each message needs a generated prototype so it can be created
// through reflection.
TEST(FrameworkTest, MessagesRegisteredInSchemaOrder) {
  struct Schema {
    const char* file;
    const char* package;
    std::vector<const char*> messages;  // in file order
  };
  const Schema schemas[] = {
      {"orvane.proto", "orvane.",
       {"OrvaneMessage", "Head", "Body", "IpPortPair", "ResponseCode", "IpAddress",
        "SimpleResponse", "HeartBeatRequest", "HeartBeatResponse", "InternalHead"}},
      {"qarn.55000.56000.proto", "orvane.qarn.",
       {"NameNodeContent", "NodeContentPair", "GetContentRequest", "GetContentResponse",
        "StoreContentRequest", "StoreContentResponse", "DeleteContentRequest",
        "DeleteContentResponse", "ZStat", "CreateRequest", "CreateResponse", "ListRequest",
        "ListResponse", "GetRequest", "GetResponse", "LGetRequest", "LGetResponse", "SetRequest",
        "SetResponse", "DeleteRequest", "DeleteResponse", "SetAclRequest", "SetAclResponse",
        "GetAclRequest", "GetAclResponse", "WGetRequest", "WGetResponse", "WListRequest",
        "WListResponse", "WatchCallback"}},
  };
  for (const Schema& s : schemas) {
    const google::protobuf::FileDescriptor* file = Pool().FindFileByName(s.file);
    ASSERT_NE(file, nullptr) << s.file;
    EXPECT_EQ(file->message_type_count(), static_cast<int>(s.messages.size())) << s.file;
    for (size_t i = 0; i < s.messages.size(); ++i) {
      const std::string name = std::string(s.package) + s.messages[i];
      const google::protobuf::Descriptor* d = Pool().FindMessageTypeByName(name);
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(d->file(), file) << name;
      EXPECT_EQ(d->index(), static_cast<int>(i)) << name;
      EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d), nullptr)
          << name;
    }
  }
  // The qarn file's first import must be orvane.proto, since its extensions extend orvane's Body.
  EXPECT_EQ(Pool().FindFileByName("qarn.55000.56000.proto")->dependency(0),
            Pool().FindFileByName("orvane.proto"));
}

// Each enum must sit at the given index in its file with exactly the given number of members. The
// per-file totals below rule out extra enums.
TEST(FrameworkTest, EnumsRegisteredInSchemaOrder) {
  struct Enum {
    const char* name;
    const char* file;
    int index;
    int members;
  };
  const Enum enums[] = {
      {"orvane.MessageType", "orvane.proto", 0, 3},
      {"orvane.qarn.MessageType", "qarn.55000.56000.proto", 0, 29},
      {"orvane.qarn.CREATE_FLAG", "qarn.55000.56000.proto", 1, 2},
      {"orvane.qarn.ZPERM", "qarn.55000.56000.proto", 2, 6},
      {"orvane.qarn.ZEVENT", "qarn.55000.56000.proto", 3, 6},
      {"orvane.qarn.ErrorCode", "qarn.55000.56000.proto", 4, 26},
  };
  for (const Enum& e : enums) {
    const google::protobuf::EnumDescriptor* d = Pool().FindEnumTypeByName(e.name);
    ASSERT_NE(d, nullptr) << e.name;
    EXPECT_EQ(d->file()->name(), e.file) << e.name;
    EXPECT_EQ(d->index(), e.index) << e.name;
    EXPECT_EQ(d->value_count(), e.members) << e.name;
  }
  EXPECT_EQ(Pool().FindFileByName("orvane.proto")->enum_type_count(), 1);
  EXPECT_EQ(Pool().FindFileByName("qarn.55000.56000.proto")->enum_type_count(), 5);
}

// Every extension must extend Body, be optional, and carry its number and payload message. A
// MessageType value with the upper-case extension name must have the same number, so a head's
// message_type maps straight to the extension to read.
TEST(FrameworkTest, BodyExtensionsRegisteredUnderTheirMessageTypes) {
  struct Extension {
    const char* name;
    int number;
    const char* message;
  };
  const Extension extensions[] = {
      {"get_content_request", 55000, "GetContentRequest"},
      {"get_content_response", 55001, "GetContentResponse"},
      {"store_content_request", 55002, "StoreContentRequest"},
      {"store_content_response", 55003, "StoreContentResponse"},
      {"delete_content_request", 55004, "DeleteContentRequest"},
      {"delete_content_response", 55005, "DeleteContentResponse"},
      {"create_request", 55900, "CreateRequest"},
      {"create_response", 55901, "CreateResponse"},
      {"list_request", 55902, "ListRequest"},
      {"list_response", 55903, "ListResponse"},
      {"get_request", 55904, "GetRequest"},
      {"get_response", 55905, "GetResponse"},
      {"set_request", 55906, "SetRequest"},
      {"set_response", 55907, "SetResponse"},
      {"delete_request", 55908, "DeleteRequest"},
      {"delete_response", 55909, "DeleteResponse"},
      {"lget_request", 55910, "LGetRequest"},
      {"lget_response", 55911, "LGetResponse"},
      {"set_acl_request", 55920, "SetAclRequest"},
      {"set_acl_response", 55921, "SetAclResponse"},
      {"get_acl_request", 55922, "GetAclRequest"},
      {"get_acl_response", 55923, "GetAclResponse"},
      {"watch_callback", 55930, "WatchCallback"},
      {"wget_request", 55932, "WGetRequest"},
      {"wget_response", 55933, "WGetResponse"},
      {"wlist_request", 55934, "WListRequest"},
      {"wlist_response", 55935, "WListResponse"},
  };
  const google::protobuf::EnumDescriptor* types = orvane::qarn::MessageType_descriptor();
  for (const Extension& e : extensions) {
    const std::string name = std::string("orvane.qarn.") + e.name;
    const google::protobuf::FieldDescriptor* f = Pool().FindExtensionByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->containing_type(), orvane::Body::descriptor()) << name;
    EXPECT_EQ(f->number(), e.number) << name;
    EXPECT_TRUE(f->is_optional()) << name;
    ASSERT_NE(f->message_type(), nullptr) << name;
    EXPECT_EQ(f->message_type()->full_name(), std::string("orvane.qarn.") + e.message) << name;

    // A head's message_type must name the extension that holds the payload.
    std::string type_name = e.name;
    // The cast to unsigned char keeps toupper defined for any byte value of char.
    for (char& ch : type_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const google::protobuf::EnumValueDescriptor* type = types->FindValueByName(type_name);
    ASSERT_NE(type, nullptr) << type_name;
    EXPECT_EQ(type->number(), e.number) << type_name;
  }
  // Twenty-seven, the length of the list above, so the file may hold no extension the list leaves
  // out.
  EXPECT_EQ(Pool().FindFileByName("qarn.55000.56000.proto")->extension_count(), 27);
}

// magic_flag has a schema default: an unset field reports false for has_ but reads the default,
// including through an OrvaneMessage's unset head.
TEST(FrameworkTest, MagicFlagDefault) {
  orvane::Head head;
  EXPECT_FALSE(head.has_magic_flag());
  EXPECT_EQ(head.magic_flag(), 305400199u);
  EXPECT_EQ(orvane::OrvaneMessage().head().magic_flag(), 305400199u);
}

// All eight fields are set first, so that clearing one of them is the only thing that leaves the
// head incomplete.
TEST(FrameworkTest, HeadLackingARequiredFieldIsNotInitialized) {
  orvane::Head full;
  full.set_version(1);
  full.set_magic_flag(305400199);
  full.set_random_num(2);
  full.set_flow_no(3);
  full.set_session_no("s");
  full.set_message_type(orvane::qarn::LIST_REQUEST);
  full.set_worker_index(4);
  full.set_source_entity(5);
  ASSERT_TRUE(full.IsInitialized()) << full.InitializationErrorString();

  // Each field is cleared in turn through reflection. Partial serialize and parse are used because
  // the strict forms refuse a message missing a required field. The error string must name exactly
  // the cleared field.
  for (const char* field : {"version", "magic_flag", "random_num", "flow_no", "session_no",
                            "message_type", "worker_index", "source_entity"}) {
    orvane::Head head = full;
    const google::protobuf::FieldDescriptor* f = head.GetDescriptor()->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    head.GetReflection()->ClearField(&head, f);

    orvane::Head decoded;
    ASSERT_TRUE(decoded.ParsePartialFromString(head.SerializePartialAsString())) << field;
    EXPECT_FALSE(decoded.IsInitialized()) << field;
    EXPECT_EQ(decoded.InitializationErrorString(), field);
  }
}

// Body must expose the extension through HasExtension and GetExtension and keep field 99 as its
// one unknown field.
TEST(FrameworkTest, BodyFieldsExtensionsAndUnknownNumbers) {
  // Field 55902 holding ListRequest{path: "/a"}, then field 99 as varint 1.
  const std::string data("\xf2\xa5\x1b\x04\x0a\x02/a" "\x98\x06\x01", 11);
  orvane::Body body;
  ASSERT_TRUE(body.ParseFromString(data));
  ASSERT_TRUE(body.HasExtension(orvane::qarn::list_request));
  EXPECT_EQ(body.GetExtension(orvane::qarn::list_request).path(), "/a");
  const google::protobuf::UnknownFieldSet& unknown = body.GetReflection()->GetUnknownFields(body);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 99);
  // Re-serializing gives the same bytes, so the unknown field is kept and written back after the
  // extension, in the order it arrived.
  EXPECT_EQ(body.SerializeAsString(), data);

  // Field 1 holding SimpleResponse{rc: {retcode: 7}}.
  orvane::Body simple;
  // A plain field of Body is parsed next to the extensions, and its nested retcode reads back as
  // 7.
  ASSERT_TRUE(simple.ParseFromString(std::string("\x0a\x04\x0a\x02\x08\x07", 6)));
  ASSERT_TRUE(simple.has_simple_response());
  EXPECT_EQ(simple.simple_response().rc().retcode(), 7);
}

// EnumName gives a value's name when ZEVENT defines it, negative values included. For an undefined
// value such as 7 or 0, it gives the decimal number.
TEST(FrameworkTest, ZEventText) {
  const std::pair<int, const char*> cases[] = {
      {4, "Z_CHILD_EVENT"}, {-1, "Z_SESSION_EVENT"}, {-2, "Z_NOTWATCHING_EVENT"}, {7, "7"},
      {0, "0"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(proto::EnumName(orvane::qarn::ZEVENT_descriptor(), value), want);
}

// Unset, event reads -1, the value that ZEventText maps to Z_SESSION_EVENT, while has_event stays
// false.
TEST(FrameworkTest, WatchCallbackEventDefault) {
  orvane::qarn::WatchCallback callback;
  EXPECT_FALSE(callback.has_event());
  EXPECT_EQ(callback.event(), -1);
}

}  // namespace
}  // namespace agent
