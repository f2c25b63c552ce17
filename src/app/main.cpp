// orvik-viewer: the desktop application. Its only arguments are invitation links.
#include "app/application.hpp"

int main(int argc, char** argv) {
    return orvik::app::run_application(argc, argv);
}
