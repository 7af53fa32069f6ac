#include "app/application.h"

int main() { return talvane::app::Application().run(); }
