#ifndef STDOUT_CAPTURE_H
#define STDOUT_CAPTURE_H

// Captures standard output (the descriptor, so other threads' output is caught too) until take();
// gtest prints assertion failures to standard output as well, so whatever was captured while a
// test failed is echoed to standard error; a test that ends early still restores the output.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class stdout_capture {
public:
    stdout_capture() { testing::internal::CaptureStdout(); }
    ~stdout_capture()
    {
        if (!_taken)
            take();
    }
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    std::string take()
    {
        _taken = true;
        std::string text = testing::internal::GetCapturedStdout();
        if (testing::Test::HasFailure())
            std::fprintf(stderr, "---- captured output ----\n%s\n---- end of captured output ----\n", text.c_str());
        return text;
    }

private:
    bool _taken = false;
};

#endif
