// Placeholder translation unit: corvane_lib needs at least one source file.
namespace corvane {}
