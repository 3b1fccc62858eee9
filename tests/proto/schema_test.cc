/*
 * Pins the compiled tarvik3 schema down through the generated descriptor pool: counts, the order
 * and names of messages, enums and services, nested index paths, map shapes, field kinds, options
 * and exact wire bytes. The walkers File, ForEachMessage and ForEachField give every test the same
 * depth-first view of the file. Short and TypeOf turn descriptors into the compact names used by
 * the expected tables. Further tests send the generated gRPC stubs through a recording interceptor
 * factory to see call paths, and exercise the agent::proto enum name and parse helpers. The tests
 * share no state beyond the process-wide generated pool.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// The schema's header must build after <sys/param.h> (MIN and MAX) and <sys/reg.h> (DS).
#include <sys/param.h>
#include <sys/reg.h>

#include "proto/enums.h"
#undef DS

#include "tarvik3.grpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Looks the schema file up in the generated pool on every call; if the file is absent, the check
// records a failure that does not stop the test, and null is returned.
const FileDescriptor* File() {
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName("tarvik3.proto");
  EXPECT_NE(f, nullptr);
  return f;
}

// rfind at position 0 is a prefix test, so only a leading "tarvik3." is stripped:
// "tarvik3.Point.TagsEntry" becomes "Point.TagsEntry", while "remote.LabelMatcher" or a scalar
// name passes through unchanged.
std::string Short(const std::string& full) {
  const std::string prefix = "tarvik3.";
  return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
}

// Pre-order and depth-first: a message is visited before its nested types, which follow in
// declaration order, to any depth.
void ForEachMessage(const Descriptor* d, const std::function<void(const Descriptor*)>& fn) {
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), fn);
}

// Covers every message in the file, top-level and nested, in file order; enums and services are
// not visited.
void ForEachMessage(const std::function<void(const Descriptor*)>& fn) {
  for (int i = 0; i < File()->message_type_count(); ++i) ForEachMessage(File()->message_type(i), fn);
}

// Visits the fields of every message, including the synthesized map-entry messages, so map key and
// value fields are reported too.
void ForEachField(const std::function<void(const FieldDescriptor*)>& fn) {
  ForEachMessage([&](const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) fn(d->field(i));
  });
}

// A message or enum field yields the type's package-stripped name; a scalar falls back to the
// protobuf type name, e.g. "int64" or "double".
std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type()) return Short(f->message_type()->full_name());
  if (f->enum_type()) return Short(f->enum_type()->full_name());
  return f->type_name();
}

// Top-level totals come first, then walker totals; the ASSERT stops the test before a null file is
// dereferenced.
TEST(SchemaFile, Counts) {
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->message_type_count(), 83);
  EXPECT_EQ(f->service_count(), 8);
  EXPECT_EQ(f->extension_count(), 0);
  // The walker counts nested messages too: 83 top-level plus 33 nested make the 116 checked below,
  // and 21 of the nested ones are map entries.
  int messages = 0, map_entries = 0, typed_fields = 0;
  ForEachMessage([&](const Descriptor* d) {
    ++messages;
    // map_entry() is a bool, so adding it counts the synthesized entry messages.
    map_entries += d->options().map_entry();
    EXPECT_EQ(d->extension_count(), 0) << d->full_name();
    // Zero enums inside any message means all three enums sit at file level.
    EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
  });
  // A field counts when it refers to a message or an enum; map fields count too, since their type
  // is the entry message, and so do map value fields of message type.
  ForEachField([&](const FieldDescriptor* fd) { typed_fields += fd->message_type() || fd->enum_type(); });
  EXPECT_EQ(messages, 116);
  EXPECT_EQ(map_entries, 21);
  EXPECT_EQ(typed_fields, 64);
  int methods = 0;
  // Methods per service: 2 + 1 + 2 + 4 + 8 + 10 + 1 + 20 = 48, the same lists that MethodsInOrder
  // spells out.
  for (int i = 0; i < f->service_count(); ++i) methods += f->service(i)->method_count();
  EXPECT_EQ(methods, 48);
}

TEST(SchemaFile, TopLevelMessagesInOrder) {
  // Expected top-level names in declaration order; adding, removing or moving a message in the
  // schema fails this comparison.
  const std::vector<std::string> names = {
      "DataStoreReadRequest", "DataStoreReadResponse", "Point", "AggregatedPoint", "KafkaRequest",
      "TransferRequest", "TransferStringRequest", "ResenderRequest", "ResenderResponse",
      "TransferResponse", "TransferStringResponse", "KernelLogConfRequest", "KernelLogConfResponse",
      "HeartbeatAliveRequest", "HeartbeatAliveResponse", "ReportVersionRequest",
      "ReportVersionResponse", "AgentHeartbeatRequest", "AgentPluginsResponse", "MonitorItem",
      "MonitorProcess", "MonitorItemsRequest", "MonitorItemsResponse", "SnmpAgentPluginsRequest",
      "SnmpAgentPluginsResponse", "AgentUpdateRequest", "AgentUpdateResponse", "IPMITargetsRequest",
      "IPMITargetsResponse", "DataStoreRequest", "DataStoreMigrateMsg", "DataStoreMigrateRequest",
      "DataStoreMigrateResponse", "DataStoreResponse", "DataStoreAccessRequest",
      "DataStoreAccessResponse", "DataStoreSingleCurItemStats", "DataStoreGetCurItemStatsRequest",
      "DataStoreGetCurItemStatsResponse", "InfluxdbRequest", "InfluxdbResponse", "JudgeRequest",
      "JudgeResponse", "FlinkData", "FlinkRequest", "FlinkResponse", "AlarmRequest", "AlarmResponse",
      "AlarmAggrItem", "AlarmAggrInfo", "AlarmAggrRequest", "AlarmAggrResponse", "AlarmPromeInfo",
      "AlarmPromeRequest", "AlarmPromeResponse", "AlarmPushWarnRequest", "AlarmPushWarnResponse",
      "ResultRow", "SingleRequest", "SingleResponse", "FetcherGetItemsStatsRequest",
      "FetcherGetItemsStatsResponse", "FetcherGetItemTagsRequest", "FetcherGetItemTagsResponse",
      "MetricTag", "FetcherGetItemTagsValueRequest", "MetricTagValue", "TagsValues",
      "FetcherGetItemTagsValueResponse", "FetcherGetMetricsByUuidRequest", "Metric", "UuidMetrics",
      "FetcherGetMetricsByUuidResponse", "FetcherGetAllUuidsRequest", "FetcherGetAllUuidsResponse",
      "FetcherGetAllUuidsStreamResponse", "FetcherGetTop5Request", "ProcessInfo", "TopInfo",
      "FetcherGetTop5Response", "MonitorEntity", "FetcherTopNRequest", "FetcherTopNResponse"};
  std::vector<std::string> got;
  // index() is the position in this declaration list, so the checks below tie the first and last
  // names to indexes 0 and 82.
  for (int i = 0; i < File()->message_type_count(); ++i) got.push_back(File()->message_type(i)->name());
  EXPECT_EQ(got, names);
  EXPECT_EQ(tarvik3::FetcherTopNResponse::descriptor()->index(), 82);
  EXPECT_EQ(tarvik3::DataStoreReadRequest::descriptor()->index(), 0);
}

// Every nested message with its index path; map entries hold positions too.
TEST(SchemaFile, NestedMessagesAndTheirPaths) {
  // One expected nested type: its package-stripped name, the chain of indexes from the top-level
  // message down, and whether protobuf synthesized it for a map field.
  struct Nested {
    std::string name;
    std::vector<int> path;
    bool map_entry;
  };
  const std::vector<Nested> cases = {
      {"Point.TagsEntry", {2, 0}, true},
      {"AggregatedPoint.TagsEntry", {3, 0}, true},
      {"TransferRequest.MetricValue", {5, 0}, false},
      {"TransferStringRequest.MetricValue", {6, 0}, false},
      {"KernelLogConfResponse.KlogConf", {12, 0}, false},
      {"AgentPluginsResponse.Item", {18, 0}, false},
      {"SnmpAgentPluginsResponse.Item", {24, 0}, false},
      {"IPMITargetsResponse.Item", {28, 0}, false},
      {"DataStoreRequest.MetricValue", {29, 0}, false},
      {"DataStoreRequest.MetricValue.TagsEntry", {29, 0, 0}, true},
      {"DataStoreAccessRequest.TagsEntry", {34, 0}, true},
      {"DataStoreAccessResponse.TagsEntry", {35, 0}, true},
      {"DataStoreAccessResponse.Value", {35, 1}, false},
      {"DataStoreAccessResponse.Value.ValueEntry", {35, 1, 0}, true},
      {"DataStoreAccessResponse.ValuesEntry", {35, 2}, true},
      {"DataStoreSingleCurItemStats.TagsEntry", {36, 0}, true},
      {"InfluxdbRequest.MetricValue", {39, 0}, false},
      {"InfluxdbRequest.MetricValue.TagsEntry", {39, 0, 0}, true},
      {"JudgeRequest.MetricValue", {41, 0}, false},
      {"JudgeRequest.MetricValue.TagsEntry", {41, 0, 0}, true},
      {"FlinkData.TagsEntry", {43, 0}, true},
      {"AlarmRequest.AlarmInfo", {46, 0}, false},
      {"AlarmRequest.AlarmInfo.TagsEntry", {46, 0, 0}, true},
      {"AlarmAggrItem.TagsEntry", {48, 0}, true},
      {"AlarmPushWarnRequest.PushInfo", {55, 0}, false},
      {"ResultRow.TagsEntry", {57, 0}, true},
      {"ResultRow.ValuesEntry", {57, 1}, true},
      {"SingleRequest.TagsEntry", {58, 0}, true},
      {"SingleResponse.TagsEntry", {59, 0}, true},
      {"FetcherGetAllUuidsResponse.UuidsEntry", {74, 0}, true},
      {"TopInfo.TopInfoEntry", {78, 0}, true},
      {"FetcherGetTop5Response.Top5InfosEntry", {79, 0}, true},
      {"MonitorEntity.TagsEntry", {80, 0}, true},
  };
  std::set<std::string> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listed.insert(c.name);
    // The name carries the full nesting, so a type nested under a different parent fails to
    // resolve here rather than giving a wrong path.
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName("tarvik3." + c.name);
    ASSERT_NE(d, nullptr);
    std::vector<int> path;
    // Walks up through containing types and prepends each index; for
    // "DataStoreRequest.MetricValue.TagsEntry" that gives TagsEntry 0 inside MetricValue 0 inside
    // top-level message 29, i.e. {29, 0, 0}.
    for (const Descriptor* p = d; p; p = p->containing_type()) path.insert(path.begin(), p->index());
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(d->options().map_entry(), c.map_entry);
  }
  std::set<std::string> nested;
  ForEachMessage([&](const Descriptor* d) {
    if (d->containing_type()) nested.insert(Short(d->full_name()));
  });
  // Set equality works both ways: every listed name must exist, and any nested type missing from
  // the table fails here.
  EXPECT_EQ(nested, listed);
  // The generated C++ class joins nested names with an underscore, while the descriptor keeps the
  // dotted full name.
  EXPECT_EQ(tarvik3::DataStoreAccessResponse_Value::descriptor()->full_name(), "tarvik3.DataStoreAccessResponse.Value");
}

TEST(SchemaFile, EnumsAndTheirValuesInOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"ReceivingMoudle", {"DS", "INFLUXPROXY", "JUDGE"}},
      {"SECTION",
       {"NATIVE", "TEN_SECOND", "MINUTE", "FIVE_MIN", "TEN_MIN", "QUARTER", "HALF_HOUR", "HOUR", "HALF_DAY", "DAY"}},
      {"METHOD", {"MEAN", "MAX", "MIN", "SUM", "RAW"}},
  };
  // ASSERT so the fixed loop bound of 3 never indexes past the file's enums.
  ASSERT_EQ(File()->enum_type_count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto* e = File()->enum_type(i);
    EXPECT_EQ(e->name(), enums[i].first);
    // Looking the enum up by full name must return the very descriptor obtained by index.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindEnumTypeByName("tarvik3." + enums[i].first), e);
    std::vector<std::string> values;
    for (int v = 0; v < e->value_count(); ++v) {
      // Numbers must equal positions, so each enum runs densely from 0 with no gaps; SECTION's ten
      // values take 0 to 9.
      EXPECT_EQ(e->value(v)->number(), v) << e->value(v)->full_name();
      values.push_back(e->value(v)->name());
    }
    EXPECT_EQ(values, enums[i].second);
  }
}

TEST(SchemaServices, MethodsInOrder) {
  // For each service in declaration order, its methods rendered as Name(Input) Output with stream
  // markers, in the format built in the loop below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> services = {
      {"Transfer",
       {"Update(TransferRequest) TransferResponse", "StringUpdate(TransferStringRequest) TransferStringResponse"}},
      {"Resender", {"Update(ResenderRequest) ResenderResponse"}},
      {"Judge", {"CollectStats(JudgeRequest) JudgeResponse", "CollectStatsFlink(FlinkRequest) FlinkResponse"}},
      {"Alarm",
       {"HandleAlarmRequest(AlarmRequest) AlarmResponse",
        "HandleAlarmPromeRequest(AlarmPromeRequest) AlarmPromeResponse",
        "HandlePushWarnRequest(AlarmPushWarnRequest) AlarmPushWarnResponse",
        "HandleAlarmAggrReq(AlarmAggrRequest) AlarmAggrResponse"}},
      {"HeartBeater",
       {"KernelLogConf(KernelLogConfRequest) KernelLogConfResponse",
        "HeartbeatAlive(HeartbeatAliveRequest) HeartbeatAliveResponse",
        "MinePlugins(AgentHeartbeatRequest) AgentPluginsResponse",
        "MonitorItems(MonitorItemsRequest) MonitorItemsResponse",
        "ReportVersion(ReportVersionRequest) ReportVersionResponse",
        "AgentUpdate(AgentUpdateRequest) AgentUpdateResponse",
        "SnmpAgentPlugins(SnmpAgentPluginsRequest) SnmpAgentPluginsResponse",
        "IPMITargets(IPMITargetsRequest) IPMITargetsResponse"}},
      {"DataStore",
       {"Update(DataStoreRequest) DataStoreResponse", "Access(DataStoreAccessRequest) DataStoreAccessResponse",
        "Read(DataStoreReadRequest) DataStoreReadResponse",
        "GetAllUuids(FetcherGetAllUuidsRequest) FetcherGetAllUuidsResponse",
        "AcceptMigrate(DataStoreMigrateRequest) DataStoreMigrateResponse",
        "GetAllUuidsStream(FetcherGetAllUuidsRequest) stream FetcherGetAllUuidsStreamResponse",
        "GetItemTags(FetcherGetItemTagsRequest) FetcherGetItemTagsResponse",
        "GetItemTagsValue(FetcherGetItemTagsValueRequest) FetcherGetItemTagsValueResponse",
        "GetMetricsByUuid(FetcherGetMetricsByUuidRequest) FetcherGetMetricsByUuidResponse",
        "GetCurItemStats(DataStoreGetCurItemStatsRequest) DataStoreGetCurItemStatsResponse"}},
      {"InfluxdbProxy", {"Update(InfluxdbRequest) InfluxdbResponse"}},
      {"Fetcher",
       {"FetcherGetItemsStats(FetcherGetItemsStatsRequest) FetcherGetItemsStatsResponse",
        "FetcherGetAllUuidsByDS(FetcherGetAllUuidsRequest) FetcherGetAllUuidsResponse",
        "FetcherGetAllUuidsByInflux(FetcherGetAllUuidsRequest) FetcherGetAllUuidsResponse",
        "FetcherGetAllUuids(FetcherGetAllUuidsRequest) FetcherGetAllUuidsResponse",
        "FetcherGetAllUuidsStreamByDS(FetcherGetAllUuidsRequest) stream FetcherGetAllUuidsStreamResponse",
        "FetcherGetAllUuidsStreamByDSStream(FetcherGetAllUuidsRequest) stream FetcherGetAllUuidsStreamResponse",
        "FetcherGetAllUuidsStreamByInflux(FetcherGetAllUuidsRequest) stream FetcherGetAllUuidsStreamResponse",
        "FetcherGetAllUuidsStream(FetcherGetAllUuidsRequest) stream FetcherGetAllUuidsStreamResponse",
        "FetcherGetCurItemStats(DataStoreGetCurItemStatsRequest) DataStoreGetCurItemStatsResponse",
        "FetcherGetItemTagsByDS(FetcherGetItemTagsRequest) FetcherGetItemTagsResponse",
        "FetcherGetItemTagsByInflux(FetcherGetItemTagsRequest) FetcherGetItemTagsResponse",
        "FetcherGetItemTags(FetcherGetItemTagsRequest) FetcherGetItemTagsResponse",
        "FetcherGetItemTagsValueByDS(FetcherGetItemTagsValueRequest) FetcherGetItemTagsValueResponse",
        "FetcherGetItemTagsValueByInflux(FetcherGetItemTagsValueRequest) FetcherGetItemTagsValueResponse",
        "FetcherGetItemTagsValue(FetcherGetItemTagsValueRequest) FetcherGetItemTagsValueResponse",
        "FetcherGetMetricsByUuid(FetcherGetMetricsByUuidRequest) FetcherGetMetricsByUuidResponse",
        "FetcherGetMetricsByUuidByDS(FetcherGetMetricsByUuidRequest) FetcherGetMetricsByUuidResponse",
        "FetcherGetMetricsByUuidByInflux(FetcherGetMetricsByUuidRequest) FetcherGetMetricsByUuidResponse",
        "FetcherGetTop5(FetcherGetTop5Request) FetcherGetTop5Response",
        "FetcherTopN(FetcherTopNRequest) FetcherTopNResponse"}},
  };
  // ASSERT keeps services[i] in range inside the loop.
  ASSERT_EQ(File()->service_count(), static_cast<int>(services.size()));
  for (int i = 0; i < File()->service_count(); ++i) {
    const auto* s = File()->service(i);
    EXPECT_EQ(s->name(), services[i].first);
    EXPECT_EQ(DescriptorPool::generated_pool()->FindServiceByName("tarvik3." + services[i].first), s);
    std::vector<std::string> methods;
    for (int m = 0; m < s->method_count(); ++m) {
      const auto* md = s->method(m);
      // Renders a signature such as "GetAllUuidsStream(FetcherGetAllUuidsRequest) stream
      // FetcherGetAllUuidsStreamResponse"; "stream " goes before whichever side streams, and no
      // listed method streams on the client side.
      methods.push_back(md->name() + "(" + (md->client_streaming() ? "stream " : "") +
                        Short(md->input_type()->full_name()) + ") " + (md->server_streaming() ? "stream " : "") +
                        Short(md->output_type()->full_name()));
    }
    EXPECT_EQ(methods, services[i].second);
  }
}

// The generated stubs call under "/tarvik3.<Service>/<Method>"; an interceptor factory sees each
// call's path and kind as the stub creates it.
class CallRecorder : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  using Type = grpc::experimental::ClientRpcInfo::Type;
  // seen_ points into the test's vector, which must outlive every call made on the channel; the
  // factory does not own it.
  explicit CallRecorder(std::vector<std::pair<std::string, Type>>* seen) : seen_(seen) {}
  // Records the full method path and call kind as the stub creates the call; returning null
  // installs no interceptor, so the call itself proceeds unchanged.
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    seen_->emplace_back(info->method(), info->type());
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, Type>>* seen_;
};

TEST(SchemaServices, StubsCallUnderServiceQualifiedPaths) {
  using Type = CallRecorder::Type;
  // Filled by the factory once for each call created through the channel below.
  std::vector<std::pair<std::string, Type>> seen;
  // The channel factory takes the factory list by value, hence the move.
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<CallRecorder>(&seen));
  // The address only has to be usable for creating calls; each call runs with an already expired
  // deadline, so no server reply is needed.
  auto ch = grpc::experimental::CreateCustomChannelWithInterceptors(
      "ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), std::move(factories));

  using Call = std::function<void(grpc::ClientContext*)>;
  // Each case holds the expected path, the call kind, and a lambda that issues the call with a
  // default request; results and statuses are discarded.
  const std::vector<std::tuple<std::string, Type, Call>> cases = {
      {"/tarvik3.Transfer/Update", Type::UNARY,
       [&](auto* ctx) { tarvik3::TransferResponse r; (void)tarvik3::Transfer::NewStub(ch)->Update(ctx, {}, &r); }},
      {"/tarvik3.Resender/Update", Type::UNARY,
       [&](auto* ctx) { tarvik3::ResenderResponse r; (void)tarvik3::Resender::NewStub(ch)->Update(ctx, {}, &r); }},
      {"/tarvik3.DataStore/Update", Type::UNARY,
       [&](auto* ctx) { tarvik3::DataStoreResponse r; (void)tarvik3::DataStore::NewStub(ch)->Update(ctx, {}, &r); }},
      {"/tarvik3.InfluxdbProxy/Update", Type::UNARY,
       [&](auto* ctx) { tarvik3::InfluxdbResponse r; (void)tarvik3::InfluxdbProxy::NewStub(ch)->Update(ctx, {}, &r); }},
      {"/tarvik3.HeartBeater/MonitorItems", Type::UNARY,
       [&](auto* ctx) {
         tarvik3::MonitorItemsResponse r;
         (void)tarvik3::HeartBeater::NewStub(ch)->MonitorItems(ctx, {}, &r);
       }},
      {"/tarvik3.DataStore/GetAllUuidsStream", Type::SERVER_STREAMING,
       [&](auto* ctx) { (void)tarvik3::DataStore::NewStub(ch)->GetAllUuidsStream(ctx, {})->Finish(); }},
      {"/tarvik3.Fetcher/FetcherGetAllUuidsStreamByDSStream", Type::SERVER_STREAMING,
       [&](auto* ctx) { (void)tarvik3::Fetcher::NewStub(ch)->FetcherGetAllUuidsStreamByDSStream(ctx, {})->Finish(); }},
  };
  for (const auto& [path, type, call] : cases) {
    SCOPED_TRACE(path);
    // Cleared per case, so each call must produce exactly one record of its own.
    seen.clear();
    grpc::ClientContext ctx;
    // A deadline of now makes the call end with a deadline status instead of waiting on a
    // connection.
    ctx.set_deadline(std::chrono::system_clock::now());
    call(&ctx);
    // ASSERT so seen[0] below is in range.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, path);
    EXPECT_EQ(seen[0].second, type);
  }
}

// The file sets its package-path option and nothing else; each method carries an empty option
// block, each map entry only its map-entry flag.
TEST(SchemaFile, HeaderImportAndOptions) {
  // Copies the descriptor into its proto form so that options and presence bits can be inspected
  // directly.
  google::protobuf::FileDescriptorProto fp;
  File()->CopyTo(&fp);
  EXPECT_EQ(fp.syntax(), "proto3");
  EXPECT_EQ(fp.package(), "tarvik3");
  ASSERT_EQ(fp.dependency_size(), 1);
  // The only import supplies remote.LabelMatcher, the type of DataStoreReadRequest.matchers
  // checked at the end.
  EXPECT_EQ(fp.dependency(0), "remote/remote.proto");
  EXPECT_EQ(fp.public_dependency_size() + fp.weak_dependency_size() + fp.extension_size(), 0);
  google::protobuf::FileOptions file_options;
  file_options.set_go_package("./;tarvik3");
  // Comparing serialized bytes demands an exact match: go_package with that value and no other
  // option, known or unknown.
  EXPECT_EQ(fp.options().SerializeAsString(), file_options.SerializeAsString());

  for (const auto& e : fp.enum_type()) {
    EXPECT_FALSE(e.has_options()) << e.name();
    // Enums reserve no numbers or names, and neither enums nor their values carry options.
    EXPECT_EQ(e.reserved_range_size() + e.reserved_name_size(), 0) << e.name();
    for (const auto& v : e.value()) EXPECT_FALSE(v.has_options()) << v.name();
  }
  google::protobuf::MessageOptions entry_options;
  entry_options.set_map_entry(true);
  // Declared as a std::function so the lambda can call itself through the captured reference while
  // it walks nested types.
  std::function<void(const google::protobuf::DescriptorProto&, const Descriptor*)> check =
      [&](const google::protobuf::DescriptorProto& m, const Descriptor* d) {
        SCOPED_TRACE(d->full_name());
        // Synthesized map-entry messages must carry the map-entry flag alone; declared messages
        // carry no options at all.
        if (d->options().map_entry()) {
          EXPECT_EQ(m.options().SerializeAsString(), entry_options.SerializeAsString());
        } else {
          EXPECT_FALSE(m.has_options());
        }
        // No oneofs, extensions, extension ranges or reserved numbers or names in any message,
        // nested ones included.
        EXPECT_EQ(m.oneof_decl_size() + m.extension_size() + m.extension_range_size() + m.reserved_range_size() +
                      m.reserved_name_size(),
                  0);
        for (const auto& f : m.field()) {
          // Rules out per-field options, defaults, oneof membership and proto3 optional for every
          // field, map key and value fields included.
          EXPECT_FALSE(f.has_options() || f.has_default_value() || f.has_oneof_index() || f.proto3_optional())
              << f.name();
        }
        // ASSERT before recursing, so proto and descriptor children can be paired by the same
        // index without going out of range.
        ASSERT_EQ(m.nested_type_size(), d->nested_type_count());
        for (int i = 0; i < m.nested_type_size(); ++i) check(m.nested_type(i), d->nested_type(i));
      };
  // Top-level messages share indexes in both forms, so each pair starts its own recursion.
  for (int i = 0; i < fp.message_type_size(); ++i) check(fp.message_type(i), File()->message_type(i));

  int methods = 0;
  for (const auto& s : fp.service()) {
    EXPECT_FALSE(s.has_options()) << s.name();
    for (const auto& m : s.method()) {
      ++methods;
      // Each method has an options block that is present yet serializes to zero bytes, which is
      // not the same as having no block.
      EXPECT_TRUE(m.has_options()) << s.name() << "." << m.name();
      EXPECT_EQ(m.options().ByteSizeLong(), 0u) << s.name() << "." << m.name();
    }
  }
  // 48 again, so the proto form lists the same methods that Counts found through the descriptors.
  EXPECT_EQ(methods, 48);

  const FieldDescriptor* matchers = tarvik3::DataStoreReadRequest::descriptor()->FindFieldByName("matchers");
  ASSERT_NE(matchers, nullptr);
  EXPECT_TRUE(matchers->is_repeated());
  EXPECT_EQ(matchers->number(), 4);
  // The field's type resolves across the import into the remote package and file.
  EXPECT_EQ(matchers->message_type()->full_name(), "remote.LabelMatcher");
  EXPECT_EQ(matchers->message_type()->file()->name(), "remote/remote.proto");
}

// Every map field, its entry type and its key and value.
TEST(SchemaFields, Maps) {
  // Keyed by the map field's stripped full name; each value reads "key type -> value type", with
  // message values given by stripped name.
  const std::map<std::string, std::string> maps = {
      {"Point.Tags", "string -> string"},
      {"AggregatedPoint.Tags", "string -> string"},
      {"DataStoreRequest.MetricValue.Tags", "string -> string"},
      {"DataStoreAccessRequest.Tags", "string -> string"},
      {"DataStoreAccessResponse.Tags", "string -> string"},
      {"DataStoreAccessResponse.Value.Value", "int64 -> double"},
      {"DataStoreAccessResponse.Values", "string -> DataStoreAccessResponse.Value"},
      {"DataStoreSingleCurItemStats.Tags", "string -> string"},
      {"InfluxdbRequest.MetricValue.Tags", "string -> string"},
      {"JudgeRequest.MetricValue.Tags", "string -> string"},
      {"FlinkData.Tags", "string -> string"},
      {"AlarmRequest.AlarmInfo.Tags", "string -> string"},
      {"AlarmAggrItem.Tags", "string -> string"},
      {"ResultRow.Tags", "string -> string"},
      {"ResultRow.Values", "int64 -> double"},
      {"SingleRequest.Tags", "string -> TagsValues"},
      {"SingleResponse.Tags", "string -> TagsValues"},
      {"FetcherGetAllUuidsResponse.Uuids", "string -> TagsValues"},
      {"TopInfo.TopInfo", "string -> ProcessInfo"},
      {"FetcherGetTop5Response.Top5Infos", "string -> TopInfo"},
      {"MonitorEntity.Tags", "string -> string"},
  };
  std::map<std::string, std::string> got;
  ForEachField([&](const FieldDescriptor* f) {
    if (!f->is_map()) return;
    const Descriptor* entry = f->message_type();
    SCOPED_TRACE(f->full_name());
    // The entry type is declared inside the same message as its field and named after it, e.g.
    // field Tags gives TagsEntry.
    EXPECT_EQ(entry->containing_type(), f->containing_type());
    EXPECT_EQ(entry->name(), f->name() + "Entry");
    // Entry layout is fixed: key is field 1 and value is field 2.
    ASSERT_EQ(entry->field_count(), 2);
    EXPECT_EQ(entry->field(0)->name(), "key");
    EXPECT_EQ(entry->field(0)->number(), 1);
    EXPECT_EQ(entry->field(1)->name(), "value");
    EXPECT_EQ(entry->field(1)->number(), 2);
    // For example, DataStoreAccessResponse.Values records "string ->
    // DataStoreAccessResponse.Value".
    got[Short(f->full_name())] = TypeOf(entry->field(0)) + " -> " + TypeOf(entry->field(1));
  });
  EXPECT_EQ(got, maps);
}

// The fields whose kind the rest of the schema does not share.
TEST(SchemaFields, DistinctKinds) {
  // Each set collects stripped field names of one kind; types gathers the protobuf type names seen
  // across all fields.
  std::set<std::string> lower_case, bytes, enums, singular_messages, presence, types;
  ForEachField([&](const FieldDescriptor* f) {
    const std::string name = Short(f->full_name());
    // Every field's JSON name must equal its declared name, map key and value fields included.
    EXPECT_EQ(f->json_name(), f->name()) << name;
    // Collected before the map-entry skip, so the types of key and value fields also enter the
    // set.
    types.insert(f->type_name());
    // Map key and value fields are skipped for the remaining checks, so only declared fields are
    // classified.
    if (f->containing_type()->options().map_entry()) return;
    // The cast to unsigned char keeps islower defined for bytes above 127.
    if (std::islower(static_cast<unsigned char>(f->name()[0]))) lower_case.insert(name);
    if (f->type() == FieldDescriptor::TYPE_BYTES) bytes.insert(name);
    if (f->enum_type()) enums.insert(name + ": " + TypeOf(f));
    if (f->message_type() && !f->is_repeated()) singular_messages.insert(name);
    // In proto3 a scalar or repeated field without optional has no presence, so presence here
    // comes only from singular message fields; the two sets below must therefore match.
    if (f->has_presence()) presence.insert(name);
    if (f->is_repeated() && f->is_packable()) {
      // proto3 packs repeated numeric scalars by default, and no such field may turn packing off.
      EXPECT_TRUE(f->is_packed()) << name;
    }
  });
  // The eight declared fields whose names start lower case; every other declared field starts
  // upper case.
  EXPECT_EQ(lower_case, (std::set<std::string>{"DataStoreReadRequest.matchers", "AlarmRequest.AlarmInfo.express",
                                               "AlarmAggrItem.express", "AlarmPushWarnRequest.pushinfo",
                                               "MetricTag.uuid", "MetricTagValue.uuid", "MetricTagValue.values",
                                               "FetcherTopNRequest.entities"}));
  EXPECT_EQ(bytes, (std::set<std::string>{"ResenderRequest.MetricValue"}));
  EXPECT_EQ(enums, (std::set<std::string>{"ResenderRequest.Module: ReceivingMoudle", "SingleRequest.Section: SECTION",
                                          "SingleRequest.Method: METHOD", "FetcherTopNRequest.Section: SECTION",
                                          "FetcherTopNRequest.Method: METHOD"}));
  const std::set<std::string> with_presence = {"AlarmPushWarnRequest.pushinfo", "FetcherGetAllUuidsStreamResponse.Uuids"};
  // Only two singular message fields exist, and they are exactly the fields with presence.
  EXPECT_EQ(singular_messages, with_presence);
  EXPECT_EQ(presence, with_presence);
  // Any other protobuf type name appearing anywhere, e.g. float or fixed64, fails this comparison.
  EXPECT_EQ(types, (std::set<std::string>{"string", "bytes", "int64", "int32", "uint32", "double", "bool", "enum",
                                          "message"}));
}

// Reads space-separated two-digit hex pairs, stepping three characters per byte: "50 3C" (size 5)
// reads pairs at 0 and 3 and stops at 6, giving two bytes, and "" gives an empty string.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds a default M, lets the lambda fill it, and hands it back as a const Message so cases of
// different message types share one vector.
template <class M, class F>
std::shared_ptr<const Message> Make(F fill) {
  auto m = std::make_shared<M>();
  fill(*m);
  return m;
}

// One wire case: a label for SCOPED_TRACE, the filled message, and its expected encoding as hex in
// the format Bytes reads.
struct WireCase {
  std::string name;
  std::shared_ptr<const Message> msg;
  std::string hex;
};

TEST(SchemaWire, EncodeAndDecode) {
  using namespace tarvik3;
  // Nine 0xFF bytes for negative varint cases: negative int32 and int64 values are sign-extended
  // to 64 bits, so their varint takes ten bytes ending in 01.
  const std::string ff9 = "FF FF FF FF FF FF FF FF FF";
  // Fields left at their default (zero, false, empty string, the enum value numbered 0) are not
  // written, hence the empty expectations for DS, NATIVE and IsAscend false; a map created empty
  // writes nothing, but an empty submessage that is set still writes a zero-length field.
  const std::vector<WireCase> cases = {
      {"record Frequency 60", Make<TransferRequest::MetricValue>([](auto& m) { m.set_frequency(60); }), "50 3C"},
      {"record Value 1.5", Make<TransferRequest::MetricValue>([](auto& m) { m.set_value(1.5); }),
       "39 00 00 00 00 00 00 F8 3F"},
      {"TransferResponse Total 1", Make<TransferResponse>([](auto& m) { m.set_total(1); }), "58 01"},
      {"cleared TransferRequest", Make<TransferRequest>([](auto& m) {
         m.set_sessionid("s");
         m.set_token("t");
         m.add_metricvalues()->set_value(1);
         // Clear drops the session id, token and list entry alike, so the message serializes to
         // nothing.
         m.Clear();
       }),
       ""},
      {"MonitorItemsResponse ports", Make<MonitorItemsResponse>([](auto& m) {
         m.add_monitorports(22);
         m.add_monitorports(80);
       }),
       "1A 02 16 50"},
      {"MonitorProcess ProcessType 2", Make<MonitorProcess>([](auto& m) { m.set_processtype(2); }), "10 02"},
      {"empty KernelLogConfResponse", Make<KernelLogConfResponse>([](auto&) {}), ""},
      {"ResenderRequest Module DS", Make<ResenderRequest>([](auto& m) { m.set_module(tarvik3::DS); }), ""},
      {"ResenderRequest Module JUDGE", Make<ResenderRequest>([](auto& m) { m.set_module(JUDGE); }), "20 02"},
      {"Point Tags a=b", Make<Point>([](auto& m) { (*m.mutable_tags())["a"] = "b"; }), "1A 06 0A 01 61 12 01 62"},
      {"Point Value 1.0", Make<Point>([](auto& m) { m.set_value(1.0); }), "21 00 00 00 00 00 00 F0 3F"},
      {"empty DataStoreReadResponse", Make<DataStoreReadResponse>([](auto&) {}), ""},
      {"AgentPluginsResponse Ports 1 2", Make<AgentPluginsResponse>([](auto& m) {
         m.add_ports(1);
         m.add_ports(2);
       }),
       "5A 02 01 02"},
      {"AgentPluginsResponse Ports 65535", Make<AgentPluginsResponse>([](auto& m) { m.add_ports(65535); }),
       "5A 03 FF FF 03"},
      {"plugin item MetricName", Make<AgentPluginsResponse::Item>([](auto& m) { m.set_metricname("m"); }), "32 01 6D"},
      {"IPMITargetsResponse one empty Item", Make<IPMITargetsResponse>([](auto& m) { m.add_items(); }), "82 01 00"},
      {"DataStoreAccessResponse Values", Make<DataStoreAccessResponse>([](auto& m) {
         (*(*m.mutable_values())["k"].mutable_value())[1] = 2.5;
       }),
       "4A 12 0A 01 6B 12 0D 42 0B 08 01 11 00 00 00 00 00 00 04 40"},
      {"access value key -1 value 0", Make<DataStoreAccessResponse::Value>([](auto& m) { (*m.mutable_value())[-1] = 0.0; }),
       "42 14 08 " + ff9 + " 01 11 00 00 00 00 00 00 00 00"},
      {"FlinkResponse Total 1", Make<FlinkResponse>([](auto& m) { m.set_total(1); }), "68 01"},
      {"DataStoreResponse Total 1", Make<DataStoreResponse>([](auto& m) { m.set_total(1); }), "58 01"},
      {"DataStoreMigrateMsg Frequency", Make<DataStoreMigrateMsg>([](auto& m) { m.set_frequency("60"); }),
       "0A 02 36 30"},
      {"DataStoreAccessResponse empty Values", Make<DataStoreAccessResponse>([](auto& m) { m.mutable_values(); }), ""},
      {"AlarmResponse Total 1", Make<AlarmResponse>([](auto& m) { m.set_total(1); }), "58 01"},
      {"AlarmAggrResponse Total 1", Make<AlarmAggrResponse>([](auto& m) { m.set_total(1); }), "90 01 01"},
      {"AlarmPushWarnRequest without pushinfo", Make<AlarmPushWarnRequest>([](auto&) {}), ""},
      {"AlarmPushWarnRequest empty pushinfo", Make<AlarmPushWarnRequest>([](auto& m) { m.mutable_pushinfo(); }), "1A 00"},
      {"RetCode -1", Make<AlarmPushWarnResponse>([](auto& m) { m.set_retcode(-1); }), "18 " + ff9 + " 01"},
      {"Authkey max", Make<AlarmPushWarnRequest::PushInfo>([](auto& m) { m.set_authkey(4294967295u); }),
       "20 FF FF FF FF 0F"},
      {"MessageType max", Make<AlarmPushWarnRequest::PushInfo>([](auto& m) { m.set_messagetype(4294967295u); }),
       "30 FF FF FF FF 0F"},
      {"alarm record empty tag", Make<AlarmRequest::AlarmInfo>([](auto& m) { (*m.mutable_tags())[""] = ""; }),
       "32 04 0A 00 12 00"},
      {"ResultRow Values", Make<ResultRow>([](auto& m) { (*m.mutable_values())[1] = 1.5; }),
       "5A 0B 08 01 11 00 00 00 00 00 00 F8 3F"},
      {"SingleRequest Section NATIVE", Make<SingleRequest>([](auto& m) { m.set_section(NATIVE); }), ""},
      {"SingleRequest Section 42", Make<SingleRequest>([](auto& m) { m.set_section(static_cast<SECTION>(42)); }),
       "38 2A"},
      {"FetcherTopNRequest IsAscend false", Make<FetcherTopNRequest>([](auto& m) { m.set_isascend(false); }), ""},
      {"FetcherTopNRequest IsAscend true", Make<FetcherTopNRequest>([](auto& m) { m.set_isascend(true); }), "50 01"},
      {"FetcherGetTop5Response nested maps", Make<FetcherGetTop5Response>([](auto& m) {
         (*(*m.mutable_top5infos())["a"].mutable_topinfo())["b"];
       }),
       "22 0C 0A 01 61 12 07 0A 05 0A 01 62 12 00"},
      {"stream response without Uuids", Make<FetcherGetAllUuidsStreamResponse>([](auto&) {}), ""},
      {"stream response empty Uuids", Make<FetcherGetAllUuidsStreamResponse>([](auto& m) { m.mutable_uuids(); }),
       "2A 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = Bytes(c.hex);
    // The exact bytes are checked, so field order and packing are pinned as well as values.
    EXPECT_EQ(c.msg->SerializeAsString(), wire);
    // New() gives an empty message of the same dynamic type to parse into.
    std::unique_ptr<Message> decoded(c.msg->New());
    ASSERT_TRUE(decoded->ParseFromString(wire));
    // MessageDifferencer compares field by field, map contents included, so the parsed message
    // must equal the one that was built.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *c.msg)) << decoded->ShortDebugString();
  }
}

TEST(SchemaWire, UnpackedListsDecodeAsPacked) {
  using namespace tarvik3;
  // Only decoding is checked here: the hex uses the unpacked form, one tagged entry per element,
  // which parsers of packable repeated fields accept; serializing would give the packed bytes from
  // EncodeAndDecode instead.
  const std::vector<WireCase> cases = {
      {"MonitorPorts", Make<MonitorItemsResponse>([](auto& m) {
         m.add_monitorports(22);
         m.add_monitorports(80);
       }),
       "18 16 18 50"},
      {"Ports", Make<AgentPluginsResponse>([](auto& m) {
         m.add_ports(1);
         m.add_ports(2);
       }),
       "58 01 58 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> decoded(c.msg->New());
    // The parse must succeed and rebuild the same list as the packed form.
    ASSERT_TRUE(decoded->ParseFromString(Bytes(c.hex)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *c.msg)) << decoded->ShortDebugString();
  }
}

TEST(SchemaWire, TextMustBeUtf8AndBytesNeedNot) {
  tarvik3::TransferRequest::MetricValue record;
  // Parsing fails because proto3 string fields must carry valid UTF-8; the same byte in a bytes
  // field below is accepted.
  EXPECT_FALSE(record.ParseFromString(Bytes("32 01 FF")));  // Tags
  tarvik3::ResenderRequest resend;
  ASSERT_TRUE(resend.ParseFromString(Bytes("1A 01 FF")));  // MetricValue
  // The bytes field keeps the raw byte exactly as read.
  EXPECT_EQ(resend.metricvalue(), "\xFF");
}

TEST(EnumNames, NameOrDecimal) {
  using agent::proto::METHODName;
  using agent::proto::ReceivingMoudleName;
  using agent::proto::SECTIONName;
  // Each case gives a name function, a number and the expected text: listed numbers give the enum
  // name, and anything else, negative included, gives its decimal form, e.g. SECTION 10, one past
  // DAY, gives "10".
  const std::vector<std::tuple<std::string (*)(int), int, std::string>> cases = {
      {ReceivingMoudleName, 0, "DS"}, {ReceivingMoudleName, 2, "JUDGE"}, {ReceivingMoudleName, 3, "3"},
      {SECTIONName, 1, "TEN_SECOND"}, {SECTIONName, 9, "DAY"},          {SECTIONName, 10, "10"},
      {SECTIONName, -5, "-5"},        {METHODName, 1, "MAX"},           {METHODName, 2, "MIN"},
      {METHODName, 4, "RAW"},         {METHODName, 7, "7"},
  };
  for (const auto& [name, number, want] : cases) EXPECT_EQ(name(number), want) << number;
}

TEST(EnumNames, UnlistedNumberKeptFromTheWire) {
  tarvik3::FetcherTopNRequest req;
  ASSERT_TRUE(req.ParseFromString(Bytes("40 2A 48 07")));  // Section 42, Method 7
  // proto3 enums stay open, so out-of-range numbers survive parsing and the name helpers fall back
  // to decimal text.
  EXPECT_EQ(agent::proto::SECTIONName(req.section()), "42");
  EXPECT_EQ(agent::proto::METHODName(req.method()), "7");
}

TEST(EnumParse, ExactNamesOnly) {
  using agent::proto::ParseMETHOD;
  using agent::proto::ParseReceivingMoudle;
  using agent::proto::ParseSECTION;
  // Parsing accepts exact, case-sensitive names only: lower case, a type-name prefix, digits, an
  // empty string and a trailing space all give nullopt.
  EXPECT_EQ(ParseMETHOD("MIN"), tarvik3::MIN);
  EXPECT_EQ(ParseMETHOD("RAW"), tarvik3::RAW);
  EXPECT_EQ(ParseSECTION("HALF_DAY"), tarvik3::HALF_DAY);
  EXPECT_EQ(ParseReceivingMoudle("INFLUXPROXY"), tarvik3::INFLUXPROXY);
  for (const char* bad : {"min", "METHOD_MIN", "", "1"}) EXPECT_EQ(ParseMETHOD(bad), std::nullopt) << bad;
  EXPECT_EQ(ParseSECTION("SECTION_DAY"), std::nullopt);
  EXPECT_EQ(ParseReceivingMoudle("JUDGE "), std::nullopt);
}

TEST(EnumParse, EveryValueRoundTrips) {
  // Uses the descriptor-based EnumName and EnumNumber helpers, so every enum in the file is
  // covered without naming each one.
  for (int i = 0; i < File()->enum_type_count(); ++i) {
    const auto* e = File()->enum_type(i);
    for (int v = 0; v < e->value_count(); ++v) {
      const int n = e->value(v)->number();
      // Name then number must give back each declared number, so names are distinct within each
      // enum and EnumNumber accepts every name that EnumName produces for them.
      EXPECT_EQ(agent::proto::EnumNumber(e, agent::proto::EnumName(e, n)), n) << e->value(v)->full_name();
    }
  }
}

}  // namespace
