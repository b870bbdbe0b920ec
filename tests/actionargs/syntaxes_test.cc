/*
 * Checks the built action syntaxes against expectations written out here. One table-driven test
 * walks the arguments of each syntax, and two more pin chosen help texts, names and field types,
 * mostly by position. The remaining tests cover the argument records: a field name that differs
 * from its syntax must raise FatalError, and a record must survive conversion to JSON and back.
 * The tests only read the syntax objects, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actionargs/install_agent.h"
#include "actionargs/vmware.h"
#include "command/url_check.h"

namespace azd::actionargs {
namespace {

// An argument that has a prefix, a separator or a validator; every argument
// not listed for its syntax must have none of them.
struct Special {
  std::string name;
  std::string prefix;
  std::string separator;
  // Compared for equality with the argument's own validator and never called here, so the table
  // pins which function is attached, not what it accepts.
  ArgumentValidator validator = nullptr;
};

struct SyntaxCase {
  const char* value;
  // Bound by reference, so the checks read the syntax object the program itself uses and not a
  // copy made for the table.
  const ArgumentSyntax& syntax;
  size_t entries;
  int minArgs;
  bool removeQuotes;
  std::vector<Special> special;
};

// Makes expectations for arguments whose only special trait is the separator; prefix stays empty
// and validator null, and both are still checked. The result is returned by value so that a row
// can append to it.
std::vector<Special> listsSeparatedBy(const std::string& separator, std::initializer_list<const char*> names) {
  std::vector<Special> out;
  for (const char* name : names) out.push_back({.name = name, .separator = separator});
  return out;
}

// Each row gives the entry count, MinArgs and RemoveQuotes, then the special arguments. An empty
// list is itself an expectation: no argument of that syntax may have a prefix, separator or
// validator.
TEST(ActionSyntaxes, TableOfAllNineteen) {
  const SyntaxCase cases[] = {
      {"InstallAgentSyntax", InstallAgentSyntax, 4, 4, false,
       {{.name = "ScriptURL", .validator = IsURL},
        {.name = "SHA256", .prefix = "sha256="},
        {.name = "TolmVersion", .prefix = "tolmVersion=", .validator = IsVersion},
        {.name = "RelayName", .prefix = "relayName="}}},
      {"SnapshotNameSyntax", SnapshotNameSyntax, 1, 1, false, {}},
      {"RevertSnapshotSyntax", RevertSnapshotSyntax, 1, 0, false,
       {{.name = "SuppressPowerOn", .prefix = "suppressPowerOn="}}},
      {"RenameSnapshotSyntax", RenameSnapshotSyntax, 1, 1, false, listsSeparatedBy("|+|", {"SnapshotNames"})},
      {"RemoveSnapshotSyntax", RemoveSnapshotSyntax, 2, 1, false, {}},
      {"ChangeVLANSyntax", ChangeVLANSyntax, 1, 1, false, listsSeparatedBy("|+|", {"VLANArgs"})},
      {"HostStateSyntax", HostStateSyntax, 1, 0, false, {{.name = "Force", .prefix = "force="}}},
      {"EnterMaintenanceModeSyntax", EnterMaintenanceModeSyntax, 3, 0, false,
       {{.name = "Action", .prefix = "action="},
        {.name = "Timeout", .prefix = "timeout="},
        {.name = "Evacuate", .prefix = "evacuate="}}},
      {"ExitMaintenanceModeSyntax", ExitMaintenanceModeSyntax, 1, 0, false,
       {{.name = "Timeout", .prefix = "timeout="}}},
      {"TransferScheduleSyntax", TransferScheduleSyntax, 1, 1, false, listsSeparatedBy("|+|", {"ScheduleParams"})},
      {"VLANPowerOnSyntax", VLANPowerOnSyntax, 1, 1, false, {}},
      {"ModifyVMSyntax", ModifyVMSyntax, 7, 7, true, {}},
      {"DeleteVMSyntax", DeleteVMSyntax, 3, 3, true, {}},
      {"ISORefreshSyntax", ISORefreshSyntax, 2, 1, true, {}},
      {"CreateVMFromISOSyntax", CreateVMFromISOSyntax, 12, 12, true, {}},
      {"CreateWinVMFromTemplateSyntax", CreateWinVMFromTemplateSyntax, 34, 34, true,
       listsSeparatedBy(";", {"NetworkAdaptorConfiguration", "IPAddress", "SubnetMask", "DefaultGateway",
                              "AlternativeGateway", "UseDHCPForDNS", "PreferredDNS", "AlternativeDNS"})},
      {"CreateLinVMFromTemplateSyntax", CreateLinVMFromTemplateSyntax, 25, 25, true,
       [] {
         // DNSSearchPath is split at "," while the other five lists use ";", so it cannot come
         // from the same call and is appended afterwards.
         auto lists = listsSeparatedBy(";", {"NetworkAdaptorConfiguration", "IPAddress", "SubnetMask",
                                             "DefaultGateway", "AlternativeGateway"});
         lists.push_back({.name = "DNSSearchPath", .separator = ","});
         return lists;
       }()},
      {"CloneVMToTemplateSyntax", CloneVMToTemplateSyntax, 6, 6, true, {}},
      {"ConvertVMToTemplateSyntax", ConvertVMToTemplateSyntax, 3, 3, true, {}},
  };
  for (const auto& c : cases) {
    // The rows share the same check lines, so this trace and the inner one are what tell which
    // syntax and argument a failure belongs to.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.syntax.Args.size(), c.entries);
    EXPECT_EQ(c.syntax.MinArgs, c.minArgs);
    EXPECT_EQ(c.syntax.RemoveQuotes, c.removeQuotes);
    // Counts table entries that met an argument of the same name. Without it, a renamed argument
    // with no special traits would pass and its old expectation would go unused.
    // InstallAgentSyntax, for example, must reach 4.
    size_t matched = 0;
    for (const Argument& arg : c.syntax.Args) {
      SCOPED_TRACE(arg.Name);
      EXPECT_FALSE(arg.Help.empty());
      Special expected{.name = arg.Name};
      for (const Special& s : c.special) {
        if (s.name == arg.Name) {
          // Replaces the plain expectation as a whole, so traits the row leaves out are still
          // required to be absent: TolmVersion needs its prefix and IsVersion, and also an empty
          // separator.
          expected = s;
          ++matched;
        }
      }
      EXPECT_EQ(arg.Prefix, expected.prefix);
      EXPECT_EQ(arg.Separator, expected.separator);
      EXPECT_EQ(arg.IsValid, expected.validator);
    }
    EXPECT_EQ(matched, c.special.size()) << "a listed argument is missing from the syntax";
  }
}

// Positions count from 0 and operator[] does no range check, so each index must stay below the
// entry count: 23 is the last but one of 25. Inserting or moving an argument shifts the later
// indexes.
TEST(ActionSyntaxes, HelpTextsUsersSee) {
  EXPECT_EQ(InstallAgentSyntax.Args[0].Help, "The first argument should be a valid url of the installation script");
  EXPECT_EQ(InstallAgentSyntax.Args[2].Help, "Usage is tolmVersion=<major>.<minor>.<patch>.<build number>");
  EXPECT_EQ(RenameSnapshotSyntax.Args[0].Help, "Usage is <current name>|+|<new name>");
  EXPECT_EQ(EnterMaintenanceModeSyntax.Args[0].Help, "Action purpose. Default is 'suspend'");
  EXPECT_EQ(CreateWinVMFromTemplateSyntax.Args[6].Help, "The memory size in megabytes of the new virtual machine");
  EXPECT_EQ(CreateLinVMFromTemplateSyntax.Args[6].Help, "The MemorySize in megabytes is required");
  // This text names the comma that the table test expects as the argument's separator; change the
  // two together.
  EXPECT_EQ(CreateLinVMFromTemplateSyntax.Args[23].Help,
            "The list of name resolution suffixes for the virtual network adapter separated by a comma ','");
}

TEST(ActionSyntaxes, NamesAreCaseExactAndFollowTheRecords) {
  // ElementsAre demands the same names in the same order with none left over, so this also pins
  // the record's field order.
  EXPECT_THAT(CreateVMFromISOArgs::kFieldNames,
              testing::ElementsAre("VMName", "VMHost", "Datacenter", "GuestId", "Datastore", "SCSIControllerType",
                                   "DiskSize", "MemorySize", "ProcessorNumber", "NicNetwork", "NicPowerOn",
                                   "ISOImage"));
  EXPECT_EQ(CreateWinVMFromTemplateSyntax.Args[11].Name, "NetBIOSName");
  EXPECT_EQ(CreateWinVMFromTemplateSyntax.Args[24].Name, "UseDHCPForDNS");
  EXPECT_EQ(CreateLinVMFromTemplateSyntax.Args[23].Name, "DNSSearchPath");
  EXPECT_EQ(ModifyVMSyntax.Args[2].Name, "VMUUID");
  // The same name holds a Windows time zone index in one record and a tz name in the other.
  static_assert(std::is_same_v<decltype(CreateWinVMFromTemplateArgs::TimeZone), int32_t>);
  static_assert(std::is_same_v<decltype(CreateLinVMFromTemplateArgs::TimeZone), std::string>);
  // A vector, in keeping with the ";" separator the table expects for this argument. Like its
  // neighbours, this check is made at compile time, so a changed type stops the build.
  static_assert(std::is_same_v<decltype(CreateWinVMFromTemplateArgs::UseDHCPForDNS), std::vector<bool>>);
  static_assert(std::is_same_v<decltype(ModifyVMArgs::DiskSize), int64_t>);
}

// CreateVMFromISOArgs with one field written GuestID instead of GuestId.
AZD_ARGUMENT_RECORD(MisspeltCreateVMFromISOArgs,
                    (std::string, VMName),
                    (std::string, VMHost),
                    (std::string, Datacenter),
                    (std::string, GuestID),
                    (std::string, Datastore),
                    (std::string, SCSIControllerType),
                    (int64_t, DiskSize),
                    (int64_t, MemorySize),
                    (int32_t, ProcessorNumber),
                    (std::string, NicNetwork),
                    (bool, NicPowerOn),
                    (std::string, ISOImage));

// Uses try and catch because the message matters as well as the exception type: it must give the
// syntax's spelling first and the record's second.
TEST(ActionSyntaxes, MisspeltRecordFieldIsFatal) {
  const ArgumentSyntax& s = CreateVMFromISOSyntax;
  try {
    AssertArgumentSyntax(s.Args, s.MinArgs, s.RemoveQuotes, MisspeltCreateVMFromISOArgs{});
    ADD_FAILURE() << "accepted";
  } catch (const FatalError& err) {
    EXPECT_STREQ(err.what(), "name GuestId of argument syntax must match the name of GuestID field");
  }
  // The proper record passes with the same three syntax values, which shows that the field name
  // alone caused the refusal above.
  EXPECT_NO_THROW(AssertArgumentSyntax(s.Args, s.MinArgs, s.RemoveQuotes, CreateVMFromISOArgs{}));
}

TEST(InstallAgentArgs, JSONKeysAreTheFieldNames) {
  const InstallAgentArgs args{.ScriptURL = "https://example.com/i.sh", .SHA256 = "ab", .TolmVersion = "1.2",
                              .RelayName = "relay"};
  const nlohmann::json doc = args;
  // Compares parsed values rather than text, so key order and spacing do not matter, but a
  // missing, extra or differently spelt key fails.
  EXPECT_EQ(doc, nlohmann::json::parse(
                     R"({"ScriptURL":"https://example.com/i.sh","SHA256":"ab","TolmVersion":"1.2","RelayName":"relay"})"));
  const auto back = doc.get<InstallAgentArgs>();
  EXPECT_EQ(back.ScriptURL, args.ScriptURL);
  EXPECT_EQ(back.RelayName, args.RelayName);
}

}  // namespace
}  // namespace azd::actionargs
