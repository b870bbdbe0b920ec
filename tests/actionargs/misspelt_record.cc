// Linked into a copy of the real entry point: one more syntax whose record has
// a misspelt field (GuestID where the syntax says GuestId), built at start-up
// right after the real syntaxes. The program must stop before main runs.
#include <string>

#include "actionargs/syntax_builder.h"
#include "actionargs/vmware.h"

namespace azd::actionargs {
namespace {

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

const ArgumentSyntax misspeltSyntax AZD_STARTUP_ORDER(kStartupOrderVMwareSyntaxes + 1) = RunAtStartup([] {
  const ArgumentSyntax& s = CreateVMFromISOSyntax;
  return checkedSyntax<MisspeltCreateVMFromISOArgs>(s.Args, s.MinArgs, s.RemoveQuotes);
});

}  // namespace
}  // namespace azd::actionargs
