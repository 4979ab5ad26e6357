// The launcher's process entry.
#include "lib/run.hpp"

int main() { pellmora::run_launcher(); }
