/*
 * Builds the argument syntaxes of the VMware actions as constants at start-up. A builder lists its
 * entries in the order of the fields of its record in the header, then passes them to
 * checkedSyntax with a minimum count and a quote-removal flag. The two template syntaxes are put
 * together from shared runs of arguments, which joined strings into one list. The macro lines at
 * the end run the builders and define the constants. A change to a record therefore needs the
 * matching change in its builder, and in the minimum when the new argument is mandatory.
 */
#include "actionargs/vmware.h"

#include "actionargs/syntax_builder.h"

namespace azd::actionargs {

namespace {

// Help texts shared by several syntaxes.
constexpr const char* kSnapshotNameHelp = "The name of the snapshot is required";
// These texts are constexpr, so they are ready before the builders run at start-up, whatever the
// order of dynamic initialisation. This one serves both entering and leaving maintenance mode.
constexpr const char* kTimeoutHelp = "The timeout of the command";
constexpr const char* kHostHelp = "The host is required";
constexpr const char* kVMNameHelp = "The name of the Virtual Machine is required";
constexpr const char* kVMUUIDHelp = "The Virtual Machine UUID is required";

// The name is mandatory: one entry, with a minimum of 1. Quotes are left in place, as in the other
// snapshot syntaxes.
ArgumentSyntax newSnaphostNameSyntax() {
  return checkedSyntax<SnapshotNameArg>({positional("SnapshotName", kSnapshotNameHelp)}, 1, false);
}

// A minimum of 0 lets the action come without arguments, which the help text describes as the same
// as false.
ArgumentSyntax newRevertSnaphostSyntax() {
  return checkedSyntax<RevertSnapshotArg>(
      {keyed("SuppressPowerOn", "suppressPowerOn=",
             "If set to true, the virtual machine will not be powered on. Default to false")},
      0, false);
}

// Both names travel in a single argument, so the minimum is 1 and not 2. For example, old|+|new is
// one argument that holds two items. The separator has three characters, so a lone | or + inside a
// name does not split it.
ArgumentSyntax newRenameSnaphostSyntax() {
  return checkedSyntax<RenameSnapshotArgs>(
      {list("SnapshotNames", "|+|", "Usage is <current name>|+|<new name>")}, 1, false);
}

// RemoveChildren may be left out because the minimum covers just the snapshot name. It has to stay
// last: a positional argument can be omitted only from the end.
ArgumentSyntax newRemoveSnaphostSyntax() {
  return checkedSyntax<RemoveSnapshotArgs>(
      {
          positional("SnapshotName", kSnapshotNameHelp),
          positional("RemoveChildren", "The children argument must be a boolean"),
      },
      1, false);
}

// The adapter number is the second item of the same list, for example lab|+|1, and so it reaches
// the record as text and not as an integer.
ArgumentSyntax newChangeVLANSyntax() {
  return checkedSyntax<ChangeVLANArgs>({list("VLANArgs", "|+|", "Usage is <vlan name>|+|<adapter number>")}, 1,
                                       false);
}

// Force is keyed and the minimum is 0, so the action can be given with no arguments at all.
ArgumentSyntax newHostStateSyntax() {
  return checkedSyntax<HostStateArg>({keyed("Force", "force=", "Whether the command should be forced")}, 0, false);
}

// All three entries are keyed, so a caller can give a later one, such as evacuate=, without the
// ones before it. With positional entries and a minimum of 0, an omitted Action would shift the
// others.
ArgumentSyntax newEnterMaintenanceModeSyntax() {
  return checkedSyntax<EnterMaintenanceModeArgs>(
      {
          keyed("Action", "action=", "Action purpose. Default is 'suspend'"),
          keyed("Timeout", "timeout=", kTimeoutHelp),
          keyed("Evacuate", "evacuate=", "Whether to evacuate the host Virtual Machines"),
      },
      0, false);
}

// Uses the same timeout= prefix as entering maintenance mode, so keep the two in step if the
// prefix changes.
ArgumentSyntax newExitMaintenanceModeSyntax() {
  return checkedSyntax<ExitMaintenanceModeArg>({keyed("Timeout", "timeout=", kTimeoutHelp)}, 0, false);
}

// The six parts form one list argument, and the minimum of 1 counts that argument, not its parts.
// The order in the help text is the order of the items in ScheduleParams, so code that reads them
// by index depends on it.
ArgumentSyntax newTransferScheduleSyntax() {
  return checkedSyntax<TransferScheduleArg>(
      {list("ScheduleParams", "|+|",
            "The usage is: <window name>|+|<start time>|+|<stop time>|+|<max ops>|+|<vlan>|+|<computer ID>")},
      1, false);
}

// Like the syntaxes above it, this one keeps quotes; the syntaxes from here down ask for their
// removal.
ArgumentSyntax newVLANPowerOnSyntax() {
  return checkedSyntax<VLANPowerOnArg>({positional("VLANName", "The name of the new VLAN is required")}, 1, false);
}

// All seven positions are mandatory, so a caller who changes just the memory still has to fill the
// positions for disk and CPU. Mind the units: disk size is in kilobytes but memory in megabytes,
// so 4 GB of memory is 4096 while a 4 GB disk is 4194304.
ArgumentSyntax newModifyVMSyntax() {
  return checkedSyntax<ModifyVMArgs>(
      {
          positional("Host", kHostHelp),
          positional("VMName", kVMNameHelp),
          positional("VMUUID", kVMUUIDHelp),
          positional("DiskName", "The name of the disk to change"),
          positional("DiskSize", "The disk size in kilobytes is required"),
          positional("MemorySize", "The memory size in megabytes is required"),
          positional("CPU", "The number of CPUs is required"),
      },
      7, true);
}

// Host, name and UUID are all demanded, in the same three leading positions as for ModifyVM.
ArgumentSyntax newDeleteVMSyntax() {
  return checkedSyntax<DeleteVMArgs>(
      {
          positional("Host", kHostHelp),
          positional("VMName", kVMNameHelp),
          positional("VMUUID", kVMUUIDHelp),
      },
      3, true);
}

// The datastore is the optional last position: with a minimum of 1, the host alone is accepted.
ArgumentSyntax newISORefreshSyntax() {
  return checkedSyntax<ISORefreshArgs>(
      {
          positional("Host", kHostHelp),
          positional("DatastoreName", "The datastore name is required when targeting a specific datastore"),
      },
      1, true);
}

// The minimum of 12 is the number of entries. A new mandatory entry raises both, and inserting it
// anywhere but at the end renumbers the positions that callers already use.
ArgumentSyntax newCreateVMFromISOSyntax() {
  return checkedSyntax<CreateVMFromISOArgs>(
      {
          positional("VMName", "The name of the new Virtual Machine is required"),
          positional("VMHost", "The host of the Virtual Machine is required"),
          positional("Datacenter", "The Datacenter is required"),
          positional("GuestId", "The Guest ID is required"),
          positional("Datastore", "The Datastore is required"),
          positional("SCSIControllerType", "The type of the SCSI controller is required"),
          positional("DiskSize", "The disk size in kilobytes"),
          positional("MemorySize", "The memory size in megabytes is required"),
          positional("ProcessorNumber", "The number of CPUs is required"),
          positional("NicNetwork", "The name of the network is required"),
          positional("NicPowerOn", "Whether the network should be powered on. This field is required"),
          positional("ISOImage", "The ISO image is required"),
      },
      12, true);
}

// The first nine arguments of both template syntaxes.
std::vector<Argument> templateVMArguments(const char* memorySizeHelp) {
  // Position carries the meaning here: Template is argument 1 and CustomizeGuestOS argument 9 in
  // both syntaxes. An entry added here shifts all later arguments of both, and needs a new field
  // in both records and a higher minimum in both builders. The memory help is a parameter because
  // its wording is the one difference between the two.
  return {
      positional("Template", "The template from which the virtual machine will be created is required"),
      positional("VMName", "The name of the new virtual machine is required"),
      positional("VMHost", "The host of the template virtual machine is required"),
      positional("Datastore", "The datastore is required"),
      positional("ConfigureVM", "Set to true to configure the virtual machine"),
      positional("DiskSize", "The disk size in kilobytes of the new virtual machine"),
      positional("MemorySize", memorySizeHelp),
      positional("ProcessorNumber", "The number of processors of the new virtual machine"),
      positional("CustomizeGuestOS", "Set to true to configure the guest OS"),
  };
}

// The network adaptor and its per-address lists, shared by both template
// syntaxes.
std::vector<Argument> adaptorArguments() {
  // The same seven entries land at different positions: 18 to 24 for Windows, after 9 + 8 others,
  // and 14 to 20 for Linux, after 9 + 4. The lists are parallel by design of the help texts: in
  // NetworkAdaptorConfiguration, true;false marks the first address as static and the second as
  // not.
  return {
      positional("NetworkConfig", "Set to true to configure the network"),
      positional("NetworkAdaptor", "The NetworkAdaptor is required"),
      list("NetworkAdaptorConfiguration", ";",
           "A list of booleans separated by a semicolon ';' that signals whether the corresponding ip is static"),
      list("IPAddress", ";", "The list of ip addresses separated by a semicolon ';'"),
      list("SubnetMask", ";", "The list of subnet masks separated by a semicolon ';'"),
      list("DefaultGateway", ";", "The default gateways separated by a semicolon ';'"),
      list("AlternativeGateway", ";", "The alternative gateways separated by a semicolon ';'"),
  };
}

// Concatenates the parts in the order given, which becomes the order of the positions. The
// elements of an initializer_list are const, so entries are copied rather than moved; this happens
// once per syntax at start-up. An empty part adds nothing.
std::vector<Argument> joined(std::initializer_list<std::vector<Argument>> parts) {
  std::vector<Argument> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The minimum is the sum of the four parts: 9 + 8 + 7 + 10 = 34. As it covers every entry, the
// positions for both WorkGroup and Domain must be present even though a machine joins one of them.
// Recount it whenever a part changes, including the two shared ones.
ArgumentSyntax newCreateWinVMFromTemplateSyntax() {
  return checkedSyntax<CreateWinVMFromTemplateArgs>(
      joined({
          templateVMArguments("The memory size in megabytes of the new virtual machine"),
          {
              positional("OwnerName", "The name of the owner"),
              positional("OrganizationName", "The name of the organization"),
              positional("NetBIOSName", "The NetBIOSName is required"),
              positional("ProductKey", "The product key for the Windows machine"),
              positional("AdminPassword", "The admin password"),
              positional("AutoLogin", "Set to true to have auto login"),
              positional("AutoLoginCount", "The count of auto logins"),
              positional("TimeZone",
                         "The Microsoft time zone index value for the time zone of the virtual machine"),
          },
          adaptorArguments(),
          {
              list("UseDHCPForDNS", ";",
                   "A list of booleans separated by a semicolon ';' that signals whether to use DHCP"),
              list("PreferredDNS", ";", "The list of preferred DNSes separated by a semicolon ';'"),
              list("AlternativeDNS", ";", "The list of alternative DNSes separated by a semicolon ';'"),
              positional("GenerateNewSID", "Set to true to generate a new SID"),
              positional("JoinWorkGroupOrDomain", "Set to true to join a domain"),
              positional("WorkGroup", "The workgroup that the virtual machine should join"),
              positional("Domain", "The domain that the virtual machine should join"),
              positional("DomainUserName",
                         "The username for the domain user account if the virtual machine is joining a domain"),
              positional("DomainPassword",
                         "The password for the domain user account if the virtual machine is joining a domain"),
              positional("PowerState", "Set to true to power on after creation"),
          },
      }),
      34, true);
}

// Here the parts add up to 9 + 4 + 7 + 5 = 25. TimeZone is a name and not an index as for Windows,
// and the DNS servers are three single positions instead of lists. DNSSearchPath splits on a
// comma, unlike the semicolon of the adaptor lists.
ArgumentSyntax newCreateLinVMFromTemplateSyntax() {
  return checkedSyntax<CreateLinVMFromTemplateArgs>(
      joined({
          templateVMArguments("The MemorySize in megabytes is required"),
          {
              positional("ComputerName", "The name of the computer"),
              positional("DomainName", "The fully qualified domain name"),
              positional("TimeZone",
                         "The case-sensitive timezone based on the tz database used by Linux and other Unix systems"),
              positional("HardwareClockSetting", "Set to true when the hardware clock is in UTC. Local time otherwise"),
          },
          adaptorArguments(),
          {
              positional("PrimaryDNS", "The primary DNS for the DNS Server list"),
              positional("SecondaryDNS", "The secondary DNS for the DNS Server list"),
              positional("TertiaryDNS", "The tertiary DNS for the DNS Server list"),
              list("DNSSearchPath", ",",
                   "The list of name resolution suffixes for the virtual network adapter separated by a comma ','"),
              positional("PowerState", "Set to true to power on after creation"),
          },
      }),
      25, true);
}

// Three positions describe the source machine and three the new template, so the two hosts are
// told apart by position alone: argument 1 is the source and argument 5 the destination.
ArgumentSyntax newCloneVMToTemplateSyntax() {
  return checkedSyntax<CloneVMToTemplateArgs>(
      {
          positional("VMHost", "The source host name is required"),
          positional("VMName", "The name of the source virtual machine is required"),
          positional("VMUUID", "The UUID of the source virtual machine is required"),
          positional("Template", "The new template name is required"),
          positional("TemplateHost", "The destination host of the template is required"),
          positional("Datastore", "The destination datastore name is required"),
      },
      6, true);
}

// Takes the same three fields as DeleteVM but has its own record and help texts, so either action
// can change without the other.
ArgumentSyntax newConvertVMToTemplateSyntax() {
  return checkedSyntax<ConvertVMToTemplateArgs>(
      {
          positional("Host", "The source host is required"),
          positional("VMName", "The name of the source virtual machine is required"),
          positional("VMUUID", "The source virtual machine UUID is required"),
      },
      3, true);
}

}  // namespace

// Built in this order, right after the install-agent syntax.
#define AZD_VMWARE_SYNTAX(value, builder) \
  const ArgumentSyntax value AZD_STARTUP_ORDER(kStartupOrderVMwareSyntaxes) = RunAtStartup(builder)

// The extern declarations in the header give these constants external linkage; without them a
// const at namespace scope would be local to this file and users elsewhere would fail to link.
AZD_VMWARE_SYNTAX(SnapshotNameSyntax, newSnaphostNameSyntax);
AZD_VMWARE_SYNTAX(RevertSnapshotSyntax, newRevertSnaphostSyntax);
AZD_VMWARE_SYNTAX(RenameSnapshotSyntax, newRenameSnaphostSyntax);
AZD_VMWARE_SYNTAX(RemoveSnapshotSyntax, newRemoveSnaphostSyntax);
AZD_VMWARE_SYNTAX(ChangeVLANSyntax, newChangeVLANSyntax);
AZD_VMWARE_SYNTAX(HostStateSyntax, newHostStateSyntax);
AZD_VMWARE_SYNTAX(EnterMaintenanceModeSyntax, newEnterMaintenanceModeSyntax);
AZD_VMWARE_SYNTAX(ExitMaintenanceModeSyntax, newExitMaintenanceModeSyntax);
AZD_VMWARE_SYNTAX(TransferScheduleSyntax, newTransferScheduleSyntax);
AZD_VMWARE_SYNTAX(VLANPowerOnSyntax, newVLANPowerOnSyntax);
// The builders read constexpr texts and their own local lists, not one another's results, so a new
// line needs no particular neighbour.
AZD_VMWARE_SYNTAX(ModifyVMSyntax, newModifyVMSyntax);
AZD_VMWARE_SYNTAX(DeleteVMSyntax, newDeleteVMSyntax);
AZD_VMWARE_SYNTAX(ISORefreshSyntax, newISORefreshSyntax);
AZD_VMWARE_SYNTAX(CreateVMFromISOSyntax, newCreateVMFromISOSyntax);
// The two template builders call joined and the shared part functions, which hold no state, so
// each syntax owns separate copies of the common entries.
AZD_VMWARE_SYNTAX(CreateWinVMFromTemplateSyntax, newCreateWinVMFromTemplateSyntax);
AZD_VMWARE_SYNTAX(CreateLinVMFromTemplateSyntax, newCreateLinVMFromTemplateSyntax);
AZD_VMWARE_SYNTAX(CloneVMToTemplateSyntax, newCloneVMToTemplateSyntax);
AZD_VMWARE_SYNTAX(ConvertVMToTemplateSyntax, newConvertVMToTemplateSyntax);

#undef AZD_VMWARE_SYNTAX

}  // namespace azd::actionargs
