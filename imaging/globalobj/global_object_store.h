// CGlobalObjectStore: the camera-wide lists of shared models, loaded at
// start-up, saved with the application settings, and served by 'g'.
#pragma once

#include "imaging/globalobj/global_object_mgr.h"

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

    CGlobalObjectMgr& ColorModels() { return m_colorModels; }
    CGlobalObjectMgr& BlobModels() { return m_blobModels; }

private:
    CGlobalObjectMgr* ListOf(int32_t type);

    CGlobalObjectMgr m_colorModels;
    CGlobalObjectMgr m_blobModels;
    bool m_hooksRegistered = false;
};

CGlobalObjectStore& GetGlobalObjectStore();
// The terminal command 'g'.
int GlobalObjectCommand(TMState* session);
