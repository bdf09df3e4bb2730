// The service's module table (ModuleTable, ModuleCount in tables.h): this
// file is its writer.
#pragma once

bool FetchModuleTable();
