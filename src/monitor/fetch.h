// Start-up fetch of the UPS data (and, through the link, the module table).
#pragma once

void StartupFetch();
