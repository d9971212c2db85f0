// Prints the outside programs the settings pick for a program in this probe's folder.
#include <iostream>

#include "tool/settings.hpp"

int main() {
    std::cout << tool::settings::ksymcheck_program() << "\n" << tool::settings::koji_client() << "\n";
    return 0;
}
