/*
 * Builds the install-agent syntax once at start-up, attaching validity checks to the URL and
 * version arguments before the four entries are checked against their record.
 */
#include "actionargs/install_agent.h"

#include "actionargs/syntax_builder.h"
#include "command/url_check.h"

namespace azd::actionargs {

namespace {

ArgumentSyntax newInstallAgentSyntax() {
  Argument scriptURL = positional("ScriptURL", "The first argument should be a valid url of the installation script");
  scriptURL.IsValid = IsURL;
  Argument tolmVersion =
      keyed("TolmVersion", "tolmVersion=", "Usage is tolmVersion=<major>.<minor>.<patch>.<build number>");
  tolmVersion.IsValid = IsVersion;
  // The minimum of 4 equals the number of entries, so the three keyed arguments are as mandatory
  // as the URL. An optional addition must leave this count as it is.
  return checkedSyntax<InstallAgentArgs>(
      {
          scriptURL,
          keyed("SHA256", "sha256=", "Usage is sha256=<sha256>"),
          tolmVersion,
          keyed("RelayName", "relayName=",
                "Usage is relayName=<name> where <name> is the relay hostname, IP address or FQDN"),
      },
      4, false);
}

}  // namespace

const ArgumentSyntax InstallAgentSyntax AZD_STARTUP_ORDER(kStartupOrderInstallAgentSyntax) =
    RunAtStartup(newInstallAgentSyntax);

}  // namespace azd::actionargs
