// The Linux window: GLFW with OpenGL 3 (Mesa's software renderer under Xvfb).
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>

#include "panel/src/ui/screen.h"
#include "panel/src/ui/window.h"

namespace tarnvex::panel {

WindowRun run_main_window(Executor& executor, PanelEnv env) {
    WindowRun run;
    if (!glfwInit()) {
        run.failed_to_open = true;
        return run;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // Kept hidden until it has been placed, so the window does not appear in one spot and jump to
    // another.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(638, 595, "Quenmark Helper", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        run.failed_to_open = true;
        return run;
    }
    glfwSetWindowSizeLimits(window, 560, 420, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            // On a 1920 × 1080 display this gives (641, 242). The lower bound of 0 keeps the top
            // left corner reachable on a display smaller than the window.
            glfwSetWindowPos(window, std::max(0, (mode->width - 638) / 2), std::max(0, (mode->height - 595) / 2));
        }
    }
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // GLSL 1.30 is the shading language of OpenGL 3.0, the version requested above.
    ImGui_ImplOpenGL3_Init("#version 130");
    ScreenFonts fonts = load_fonts({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
                                   {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}, 15.0f);

    bool quit = false;
    // Other threads only wake the loop; the redraw itself happens on this thread.
    executor.set_waker([] { glfwPostEmptyEvent(); });
    env.redraw = [] { glfwPostEmptyEvent(); };
    // Captures a local by reference, so quit is declared outside the block that holds the panel
    // and outlives that block.
    env.quit = [&quit] { quit = true; };
    {
        auto panel = Panel::create(executor, std::move(env));
        while (!quit && !glfwWindowShouldClose(window)) {
            // Sleeps 0.25 s at most, or less if a timer is nearer: 40 ms away gives 0.04, and an
            // overdue timer gives a negative value clamped to 0, which returns at once.
            double timeout = 0.25;
            if (auto next = executor.next_timer()) {
                auto left = std::chrono::duration<double>(*next - Executor::Clock::now()).count();
                timeout = std::clamp(left, 0.0, timeout);
            }
            glfwWaitEventsTimeout(timeout);
            // Runs before drawing so that the frame shows what the closures changed.
            executor.run_ready();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            render(*panel, fonts);
            ImGui::Render();
            int w, h;
            // The framebuffer is measured in pixels and can differ from the window size on scaled
            // displays.
            glfwGetFramebufferSize(window, &w, &h);
            glViewport(0, 0, w, h);
            glClearColor(0xF3 / 255.0f, 0xF7 / 255.0f, 0xF5 / 255.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
        }
    }
    // Cleared while GLFW is still running, so later posts find no waker and do not call into a
    // library that has shut down.
    executor.set_waker(nullptr);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return run;
}

}  // namespace tarnvex::panel
