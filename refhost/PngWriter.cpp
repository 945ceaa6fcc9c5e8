/*
 * Encodes 32-bit pixels as a PNG through WIC, into the temporary file of an OutputFile that takes
 * its final name last. WritePng goes down one chain of COM calls, where the first failure sets
 * `error` and skips the rest. The COM references live in an inner block, since they must be gone
 * before the rename and before COM is shut down.
 */
#include "refhost/PngWriter.h"

#include <windows.h>
#include <wincodec.h>

#include <vector>

#include "refhost/OutputFile.h"

namespace qh {

namespace {

// Releases a COM reference at the end of its scope.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    // For calls that hand back a reference through a pointer. Use it once per Ref: a second
    // pointer would overwrite the first without a Release.
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

std::string Hr(const char* what, HRESULT hr) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s failed (0x%08lx)", what, static_cast<unsigned long>(hr));
    return buf;
}

}  // namespace

bool WritePng(const std::wstring& path, const uint8_t* bgra, int width, int height,
              std::string& error) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Only a successful call is paired with CoUninitialize. A failed one, as when the thread
    // already has another COM mode, does not stop the work here.
    const bool uninit = SUCCEEDED(init);
    OutputFile file(path);
    bool ok = false;
    {
        Ref<IWICImagingFactory> factory;
        Ref<IWICStream> stream;
        Ref<IWICBitmapEncoder> encoder;
        Ref<IWICBitmapFrameEncode> frame;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            error = Hr("creating the imaging factory", hr);
        } else if (FAILED(hr = factory->CreateStream(&stream)) ||
                   FAILED(hr = stream->InitializeFromFilename(file.temporary().c_str(),
                                                              GENERIC_WRITE))) {
            error = Hr("opening the file", hr);
        } else if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) ||
                   FAILED(hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) ||
                   FAILED(hr = encoder->CreateNewFrame(&frame, nullptr)) ||
                   FAILED(hr = frame->Initialize(nullptr)) ||
                   FAILED(hr = frame->SetSize(width, height))) {
            error = Hr("starting the PNG encoder", hr);
        } else {
            // 24-bit BGR rows, as WIC's PNG encoder takes them.
            WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
            // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, so the stride is
            // 16.
            const UINT stride = (UINT(width) * 3 + 3) & ~3u;
            std::vector<BYTE> rows(size_t(stride) * height);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const uint8_t* s = bgra + (size_t(y) * width + x) * 4;
                    BYTE* d = rows.data() + size_t(y) * stride + size_t(x) * 3;
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                }
            }
            // SetPixelFormat writes back the format the encoder will use; with another than 24-bit
            // BGR the rows would be misread.
            if (FAILED(hr = frame->SetPixelFormat(&format)) ||
                !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
                error = Hr("choosing the pixel format", hr);
            } else if (FAILED(hr = frame->WritePixels(height, stride, UINT(rows.size()),
                                                      rows.data())) ||
                       FAILED(hr = frame->Commit()) || FAILED(hr = encoder->Commit())) {
                error = Hr("encoding the PNG", hr);
            } else {
                ok = true;
            }
        }
    }
    // The stream has closed the temporary file with its last reference, above.
    if (ok) ok = file.Commit(error);
    if (uninit) CoUninitialize();
    return ok;  // on failure `file` removes what was written
}

}  // namespace qh
