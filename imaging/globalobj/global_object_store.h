// CGlobalObjectStore: the camera-wide lists of shared models, loaded at
// start-up, saved with the application settings, and served by 'g'.
#pragma once

#include "imaging/globalobj/global_object_mgr.h"
#include "imaging/globalobj/link_list_mgr.h"

class CGlobalObjectStore {
public:
    CGlobalObjectStore()
        : m_colorModels("Color", GLOBAL_COLOR_MODEL), m_blobModels("Model", GLOBAL_BLOB_MODEL) {}
    ~CGlobalObjectStore();
    CGlobalObjectStore(const CGlobalObjectStore&) = delete;
    CGlobalObjectStore& operator=(const CGlobalObjectStore&) = delete;

    // Registers the save hook and check once, then loads "Model" and "Color".
    bool Init();
    // Saves "Model" and, when that worked, "Color"; true when both were saved.
    bool SaveLists();
    int HandleCommand(TMState* session);
    bool AddObject(CGlobalDataObject* object);
    bool RemoveObject(CGlobalDataObject* object);
    // Colour data, colour models, blob models and spectra, in this order; 0 or the first failure.
    int WriteAll(CZorOStream& stream);
    int ReadAll(CZorIStream& stream);

    // The colour data (type 0) and spectrum (type 4) lists. Their elements belong to the colour
    // engines, which make the lists and hand them over at start-up; the store keeps them.
    void SetObjectList(int32_t type, CGlobalObjectList* list);
    CGlobalObjectList* ColorData() const { return m_colorData; }
    CGlobalObjectList* Spectra() const { return m_spectra; }

    CGlobalObjectMgr& ColorModels() { return m_colorModels; }
    CGlobalObjectMgr& BlobModels() { return m_blobModels; }

private:
    CGlobalObjectMgr* ListOf(int32_t type);

    CGlobalObjectList* m_colorData = nullptr;
    CGlobalObjectMgr m_colorModels;
    CGlobalObjectMgr m_blobModels;
    CGlobalObjectList* m_spectra = nullptr;
    bool m_hooksRegistered = false;
};

CGlobalObjectStore& GetGlobalObjectStore();
// The store's colour data and spectrum lists, made by the colour engines.
void SetGlobalObjectLists(CGlobalObjectList* colorData, CGlobalObjectList* spectra);
// The terminal command 'g'.
int GlobalObjectCommand(TMState* session);
