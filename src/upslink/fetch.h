// Start-up fetch of UPS data and the module table.
#pragma once

void StartupFetch();
bool FetchModuleTable();
