// Compiles the precompiled GoogleTest and GoogleMock headers that every test program reuses
// (see VTL_TEST_PCH in cmake/Vantrel.cmake).
