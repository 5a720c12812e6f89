#include "apps/desktop/program/run.hpp"
#include "apps/desktop/shell/install_update.hpp"

int main(int argc, char** argv) {
    // The updater's install mode runs as root: it is handled before anything else is set up.
    if (kivo::shell::wants_install_mode(argc, argv)) return kivo::shell::install_update_main(argc, argv);
    kivo::run(argc, argv);
}
