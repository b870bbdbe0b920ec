// The VMware actions: on virtual machines, hosts, snapshots, networks,
// templates and datastores. Each syntax is built and checked against its
// argument record at start-up, in the order below, and is read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/command.h"

namespace azd::actionargs {

using Texts = std::vector<std::string>;
using Flags = std::vector<bool>;

// In these records the field order follows the entry order of the matching builder in vmware.cc,
// so change the two together.
AZD_ARGUMENT_RECORD(SnapshotNameArg, (std::string, SnapshotName));
AZD_ARGUMENT_RECORD(RevertSnapshotArg, (bool, SuppressPowerOn));
// Texts holds the items of one split argument: the current name at index 0 and the new name at
// index 1.
AZD_ARGUMENT_RECORD(RenameSnapshotArgs, (Texts, SnapshotNames));
// RemoveChildren may be absent from the call, as its syntax asks for just the snapshot name.
AZD_ARGUMENT_RECORD(RemoveSnapshotArgs, (std::string, SnapshotName), (bool, RemoveChildren));
// The VLAN name comes first and the adapter number second, both as strings, so a reader has to
// convert the number itself.
AZD_ARGUMENT_RECORD(ChangeVLANArgs, (Texts, VLANArgs));
AZD_ARGUMENT_RECORD(HostStateArg, (bool, Force));
// None of these fields is mandatory in the syntax, whose minimum is 0, so code that uses the
// record has to cope with an omitted value.
AZD_ARGUMENT_RECORD(EnterMaintenanceModeArgs, (std::string, Action), (int32_t, Timeout), (bool, Evacuate));
AZD_ARGUMENT_RECORD(ExitMaintenanceModeArg, (int32_t, Timeout));
// Holds up to six differently typed parts as plain strings: window name, start time, stop time,
// max ops, VLAN and computer ID, in that order.
AZD_ARGUMENT_RECORD(TransferScheduleArg, (Texts, ScheduleParams));
AZD_ARGUMENT_RECORD(VLANPowerOnArg, (std::string, VLANName));

// DiskSize is in kilobytes and MemorySize in megabytes. The 64-bit type matters for disks: a
// signed 32-bit count of kilobytes ends just short of 2 TB, at 2147483647.
AZD_ARGUMENT_RECORD(ModifyVMArgs,
                    (std::string, Host),
                    (std::string, VMName),
                    (std::string, VMUUID),
                    (std::string, DiskName),
                    (int64_t, DiskSize),
                    (int64_t, MemorySize),
                    (int32_t, CPU));

// The name and the UUID are separate mandatory fields, so a caller supplies both to identify the
// machine.
AZD_ARGUMENT_RECORD(DeleteVMArgs, (std::string, Host), (std::string, VMName), (std::string, VMUUID));

// DatastoreName is filled when a specific datastore is targeted and can be left out otherwise.
AZD_ARGUMENT_RECORD(ISORefreshArgs, (std::string, Host), (std::string, DatastoreName));

// All twelve fields are mandatory in the syntax. The sizes use the units of ModifyVMArgs,
// kilobytes for the disk and megabytes for memory.
AZD_ARGUMENT_RECORD(CreateVMFromISOArgs,
                    (std::string, VMName),
                    (std::string, VMHost),
                    (std::string, Datacenter),
                    (std::string, GuestId),
                    (std::string, Datastore),
                    (std::string, SCSIControllerType),
                    (int64_t, DiskSize),
                    (int64_t, MemorySize),
                    (int32_t, ProcessorNumber),
                    (std::string, NicNetwork),
                    (bool, NicPowerOn),
                    (std::string, ISOImage));

// The first nine fields match those of the Linux record, because both syntaxes take them from one
// shared function; the seven from NetworkConfig to AlternativeGateway are shared in the same way.
// Change such a field in both records. AdminPassword, ProductKey and DomainPassword are secrets
// held as plain strings, so keep them out of logs.
AZD_ARGUMENT_RECORD(CreateWinVMFromTemplateArgs,
                    (std::string, Template),
                    (std::string, VMName),
                    (std::string, VMHost),
                    (std::string, Datastore),
                    (bool, ConfigureVM),
                    (int64_t, DiskSize),
                    (int64_t, MemorySize),
                    (int32_t, ProcessorNumber),
                    (bool, CustomizeGuestOS),
                    (std::string, OwnerName),
                    (std::string, OrganizationName),
                    (std::string, NetBIOSName),
                    (std::string, ProductKey),
                    (std::string, AdminPassword),
                    (bool, AutoLogin),
                    (int32_t, AutoLoginCount),
                    (int32_t, TimeZone),  // a Microsoft time zone index
                    (bool, NetworkConfig),
                    (std::string, NetworkAdaptor),
                    (Flags, NetworkAdaptorConfiguration),
                    (Texts, IPAddress),
                    (Texts, SubnetMask),
                    (Texts, DefaultGateway),
                    (Texts, AlternativeGateway),
                    (Flags, UseDHCPForDNS),
                    (Texts, PreferredDNS),
                    (Texts, AlternativeDNS),
                    (bool, GenerateNewSID),
                    (bool, JoinWorkGroupOrDomain),
                    (std::string, WorkGroup),
                    (std::string, Domain),
                    (std::string, DomainUserName),
                    (std::string, DomainPassword),
                    (bool, PowerState));

// Differs from the Windows record in the fields after CustomizeGuestOS and after
// AlternativeGateway. TimeZone has the same name in both records but is a string here and an
// int32_t there, so code cannot treat the two alike.
AZD_ARGUMENT_RECORD(CreateLinVMFromTemplateArgs,
                    (std::string, Template),
                    (std::string, VMName),
                    (std::string, VMHost),
                    (std::string, Datastore),
                    (bool, ConfigureVM),
                    (int64_t, DiskSize),
                    (int64_t, MemorySize),
                    (int32_t, ProcessorNumber),
                    (bool, CustomizeGuestOS),
                    (std::string, ComputerName),
                    (std::string, DomainName),
                    (std::string, TimeZone),  // a tz database name
                    (bool, HardwareClockSetting),
                    (bool, NetworkConfig),
                    (std::string, NetworkAdaptor),
                    (Flags, NetworkAdaptorConfiguration),
                    (Texts, IPAddress),
                    (Texts, SubnetMask),
                    (Texts, DefaultGateway),
                    (Texts, AlternativeGateway),
                    (std::string, PrimaryDNS),
                    (std::string, SecondaryDNS),
                    (std::string, TertiaryDNS),
                    (Texts, DNSSearchPath),
                    (bool, PowerState));

// VMHost, VMName and VMUUID describe the source; Template, TemplateHost and Datastore describe the
// destination.
AZD_ARGUMENT_RECORD(CloneVMToTemplateArgs,
                    (std::string, VMHost),
                    (std::string, VMName),
                    (std::string, VMUUID),
                    (std::string, Template),
                    (std::string, TemplateHost),
                    (std::string, Datastore));

// Has no destination fields, unlike the clone record: the syntax takes nothing beyond the source
// machine.
AZD_ARGUMENT_RECORD(ConvertVMToTemplateArgs, (std::string, Host), (std::string, VMName), (std::string, VMUUID));

// These constants are filled during dynamic initialisation. Start-up code in another file that
// reads one must run later than kStartupOrderVMwareSyntaxes, or it sees an object that is not yet
// built.
extern const ArgumentSyntax SnapshotNameSyntax;
extern const ArgumentSyntax RevertSnapshotSyntax;
extern const ArgumentSyntax RenameSnapshotSyntax;
extern const ArgumentSyntax RemoveSnapshotSyntax;
extern const ArgumentSyntax ChangeVLANSyntax;
extern const ArgumentSyntax HostStateSyntax;
extern const ArgumentSyntax EnterMaintenanceModeSyntax;
extern const ArgumentSyntax ExitMaintenanceModeSyntax;
extern const ArgumentSyntax TransferScheduleSyntax;
extern const ArgumentSyntax VLANPowerOnSyntax;
extern const ArgumentSyntax ModifyVMSyntax;
extern const ArgumentSyntax DeleteVMSyntax;
extern const ArgumentSyntax ISORefreshSyntax;
extern const ArgumentSyntax CreateVMFromISOSyntax;
// The two template syntaxes have the largest minimum counts, 34 here and 25 for Linux, both equal
// to their number of fields.
extern const ArgumentSyntax CreateWinVMFromTemplateSyntax;
extern const ArgumentSyntax CreateLinVMFromTemplateSyntax;
extern const ArgumentSyntax CloneVMToTemplateSyntax;
extern const ArgumentSyntax ConvertVMToTemplateSyntax;

}  // namespace azd::actionargs
