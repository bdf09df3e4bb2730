// The simulator's logic, compiled into the unit tests (the tool itself is a
// separate program that the test binary does not link).
#include "../../tools/zelsim/sim_answer.cpp"
#include "../../tools/zelsim/sim_config.cpp"
#include "../../tools/zelsim/sim_control.cpp"
