// Umbrella for the stand-ins: each facility has its own header in this folder.
#pragma once
