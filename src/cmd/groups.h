#pragma once
// One registration call per command group. Adding a group: a file under
// src/cmd that defines its add*Commands function, its declaration here and
// one line in addAllGroups (root.cpp).
#include "cli/command.h"

namespace zaro::cmd {

void addConfigCommands(cli::Command& root);
void addDaemonCommands(cli::Command& root);
void addFrameworkCommands(cli::Command& root);  // help, completion
void addContainerCommands(cli::Command& root);
void addImageCommands(cli::Command& root);
void addRbacCommands(cli::Command& root);
void addVMCommands(cli::Command& root);
void addDesktopCommands(cli::Command& root);
void addQemuCommands(cli::Command& root);
void addCasCommands(cli::Command& root);
void addRegistryCommands(cli::Command& root);
void addDeployCommands(cli::Command& root);
void addHealthCommands(cli::Command& root);
void addWorkloadCommands(cli::Command& root);
void addVerifyCommands(cli::Command& root);
void addPsCommands(cli::Command& root);
void addTopCommands(cli::Command& root);
void addLogsCommands(cli::Command& root);
void addEventsCommands(cli::Command& root);
void addVolumeCommands(cli::Command& root);
void addComposeCommands(cli::Command& root);
void addServiceCommands(cli::Command& root);
void addTaskCommands(cli::Command& root);
void addZazirAdeCommands(cli::Command& root);
void addKeysCommands(cli::Command& root);  // security keys
void addBackupCommands(cli::Command& root);  // backup, snapshot
void addNetCommands(cli::Command& root);
void addIngressCommands(cli::Command& root);
void addTuneCommands(cli::Command& root);
void addSystemCommands(cli::Command& root);
void addScanCommands(cli::Command& root);      // security scan
void addSecurityCommands(cli::Command& root);  // security profile, security audit
void addLuksCommands(cli::Command& root);      // security luks-status, luks-check
void addAuditCommands(cli::Command& root);
void addSecretCommands(cli::Command& root);
void addWebhookCommands(cli::Command& root);
void addBundleCommands(cli::Command& root);
void addGitOpsCommands(cli::Command& root);
void addClusterCommands(cli::Command& root);
void addK8sCommands(cli::Command& root);  // cluster node add, cluster node list
void addMeshCommands(cli::Command& root);
void addShortcutCommands(cli::Command& root);  // get, describe, delete, run, exec, ...

// The `security` group is shared: several groups attach children to it.
cli::Command& securityGroup(cli::Command& root);
// So is `cluster` with its `node` subgroup.
cli::Command& clusterGroup(cli::Command& root);
cli::Command& clusterNodeGroup(cli::Command& root);

}  // namespace zaro::cmd
