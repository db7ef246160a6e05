// The application model's test rig, shared with the model's own tests, for
// the views that follow a live model.
#include "../TrovAppTests/App/ModelRig.cpp"
