// The version block's values, in one place. The resource script and
// anything else that needs the stub's version take them from here.
#pragma once

#define STUB_VERSION_NUMBERS 1,4,0,0
#define STUB_VERSION_TEXT "1.4.0.0"

#define STUB_COMPANY_NAME "Brivel Software"
#define STUB_COMPANY_SHORT_NAME "Brivel"
#define STUB_PRODUCT_NAME "Tarvel"
#define STUB_PRODUCT_SHORT_NAME "Tarvel"
#define STUB_FILE_DESCRIPTION "Tarvel Installer"
#define STUB_INTERNAL_NAME "tarvel_installer"
#define STUB_LEGAL_COPYRIGHT "Copyright 2026 Brivel Software"
#define STUB_SOURCE_REVISION "0000000000000000000000000000000000000000"
